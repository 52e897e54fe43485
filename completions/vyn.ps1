# PowerShell completion for vyn: commands, their options, and agent ids where one is expected
# (taken from `vyn list`). Installed as share/vyn/vyn.ps1; load it from your profile:
#   . <prefix>\share\vyn\vyn.ps1

$script:VynCommands = 'send', 'list', 'stop', 'doctor', 'home', 'listen', 'recv', 'ring', 'whoami', 'history', 'help'
$script:VynOptions = @{
    ''       = '--help', '-h', '--version', '-V', '--json'
    'send'   = '--from', '--json', '--help'
    'list'   = '--online-only', '--live-only', '--include-vethra', '--json', '--help'
    'stop'   = '--all', '--dry-run', '--json', '--help'
    'doctor' = '--fix', '--problems', '--quiet', '--json', '--help'
    'home'   = '--help'
    'listen' = '--json', '--once', '--timeout', '--exec', '--retention', '--help'
    'recv'   = '--max', '--peek', '--retention', '--json', '--help'
    'ring'   = '--from', '--timeout', '--json', '--help'
    'whoami' = '--json', '--help'
    'history' = '--from', '--grep', '--since', '--limit', '--json', '--help'
    'help'   = @()
}
$script:VynValueOptions = '--from', '--timeout', '--exec', '--max', '--retention', '--grep', '--since', '--limit'
$script:VynIdCommands = 'send', 'ring', 'stop', 'listen', 'recv', 'history'

function script:Get-VynIds([string] $Program) {
    & $Program list --include-vethra 2>$null | Select-Object -Skip 1 | ForEach-Object { ($_ -split '\s+')[0] }
}

Register-ArgumentCompleter -Native -CommandName vyn, vyn.exe -ScriptBlock {
    param($wordToComplete, $commandAst, $cursorPosition)
    $elements = @($commandAst.CommandElements |
        Where-Object { $_.Extent.StartOffset -lt $cursorPosition } | ForEach-Object { $_.ToString() })
    # The words before the one being completed (which is the last element when not empty).
    $before = if ($wordToComplete -ne '') { @($elements | Select-Object -SkipLast 1) } else { $elements }
    $program = $before[0]
    $previous = $before[-1]

    $command = ''
    $positional = 0
    for ($i = 1; $i -lt $before.Count; $i++) {
        $word = $before[$i]
        if ($script:VynValueOptions -contains $word) { $i++; continue }
        if ($word -notlike '-*') {
            if ($command -eq '') { $command = $word } else { $positional++ }
        }
    }

    $candidates = @()
    if ($previous -eq '--from') {
        $candidates = Get-VynIds $program
    } elseif ($script:VynValueOptions -contains $previous) {
        return
    } elseif ($wordToComplete -like '-*') {
        $candidates = $script:VynOptions[$command]
    } elseif ($command -eq '' -or ($command -eq 'help' -and $positional -eq 0)) {
        $candidates = $script:VynCommands
    } elseif ($script:VynIdCommands -contains $command -and $positional -eq 0) {
        $candidates = Get-VynIds $program
    }
    $candidates | Where-Object { $_ -like "$wordToComplete*" } | ForEach-Object {
        [System.Management.Automation.CompletionResult]::new($_, $_, 'ParameterValue', $_)
    }
}
