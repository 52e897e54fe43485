// The receiving benchmarks (see receive_bench.cc); each prints one `key=value` line.
#pragma once

namespace vyn::bench {

int recv_direct(int messages);
int recv_spooled(int messages);
int recv_drain(int messages, int rounds);
int recv_burst(int senders, int each);

}  // namespace vyn::bench
