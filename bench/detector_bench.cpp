// Dock detector cost per LDS turn (360 readings): the copy out of the scan record, the
// classification and the pattern search with its trace, for turns of a modelled room with and
// without the dock, and for a pathological turn that sends every search to its limit. The trace
// goes to /dev/null while the clock runs.

#include "redirect.h"
#include "fac_bit/ap/newCharger.h"

#include "support/lds_room.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace {

using bench_support::QuietStdout;

lds_room::Room Room() {
    lds_room::Room room;
    lds_room::AddWalls(room, 1500, 2500, 1200, 1800);
    return room;
}

void RunTurns(benchmark::State &state, const std::vector<lds_room::Reading> &turn) {
    lds_room::StoreTurn(turn, &playerLaserDevice);
    QuietStdout quiet;
    for (auto _ : state) {
        bit_laser_callback();
        benchmark::DoNotOptimize(get_score());
    }
    state.counters["score"] = get_score();
}

void BM_TurnWithoutDock(benchmark::State &state) {
    RunTurns(state, lds_room::Turn(Room()));
}

void BM_TurnWithDock(benchmark::State &state) {
    lds_room::Room room = Room();
    lds_room::AddDock(room, 500, 0.0);
    RunTurns(state, lds_room::Turn(room));
}

void BM_TurnWithDockAndNoise(benchmark::State &state) {
    lds_room::Room room = Room();
    lds_room::AddDock(room, 500, 0.4);
    RunTurns(state, lds_room::Turn(room, {.sigma_mm = 2.0, .seed = 7}));
}

// Something held 20 mm in front of the sensor, reflective over half the turn: no dark stretch
// meets an edge, so every accepted candidate runs its searches to the limit past the end of the
// turn.
void BM_TurnCoveredSensor(benchmark::State &state) {
    RunTurns(state, lds_room::CoveredSensorTurn());
}

// Reflective stripes 15 readings wide, 5 dark readings between them, all around at 200 mm:
// several candidates in every stripe.
void BM_TurnStripedReflectiveRing(benchmark::State &state) {
    RunTurns(state, lds_room::StripedRingTurn(200.0, 15, 5));
}

// Every reading of a 110-reading first strip starts a candidate that reaches the line fits.
void BM_WorstTurnEveryReadingACandidate(benchmark::State &state) {
    RunTurns(state, lds_room::EveryReadingACandidateTurn());
}

BENCHMARK(BM_TurnWithoutDock)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TurnWithDock)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TurnWithDockAndNoise)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TurnCoveredSensor)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TurnStripedReflectiveRing)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_WorstTurnEveryReadingACandidate)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
