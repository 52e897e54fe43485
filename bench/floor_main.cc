// vyn_bench_floor: one floor send as a whole process, built as `vyn` is (static libstdc++,
// libgcc and SQLite), so that a loop of these processes is the floor of a loop of `vyn send`.
//
//   vyn_bench_floor spool VYNERY PERCH TARGET BODY    one spool append to an offline perch,
//                                                     the way vyn did it before
//   vyn_bench_floor spool-best PERCH BODY             one append, the cheapest durable way
//   vyn_bench_floor claim-best PERCH                  one claim, shown on standard output
//   vyn_bench_floor direct VYNERY TARGET BODY         one direct delivery to a listener
//   vyn_bench_floor sync FILE                         one byte and one fdatasync: the limit
#include <cstdio>
#include <string_view>

#include "floor.h"

int main(int argc, char** argv) {
  std::string_view mode = argc > 1 ? argv[1] : "";
  if (mode == "spool" && argc == 6) {
    vyn::bench::floor_spool_send(argv[2], argv[3], argv[4], argv[5]);
    return 0;
  }
  if (mode == "spool-best" && argc == 4) {
    vyn::bench::floor_spool_send_best(argv[2], argv[3]);
    return 0;
  }
  if (mode == "claim-best" && argc == 3) return vyn::bench::floor_claim_best(argv[2]) ? 0 : 1;
  if (mode == "sync" && argc == 3) {
    vyn::bench::floor_one_sync(argv[2]);
    return 0;
  }
  if (mode == "direct" && argc == 5) {
    vyn::bench::floor_direct_send(argv[2], argv[3], argv[4]);
    return 0;
  }
  std::fprintf(stderr, "usage: see the comment at the top of bench/floor_main.cc\n");
  return 2;
}
