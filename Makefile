# The two commands of the README: `make demo` and `make test`. Both install what is
# missing first. Build folders live under build/.
JOBS ?= $(shell nproc)
GEN := -G Ninja
FUZZ_SECONDS ?= 10

.PHONY: demo test deps bench fuzz fuzz-smoke tsan format clean

deps:
	@bash scripts/install-deps

# The demo runs in a network namespace of its own: its HTTP step starts servers on loopback.
demo: deps
	cmake -S . -B build/release $(GEN) -DCMAKE_BUILD_TYPE=Release -DORVAN_TESTS=OFF
	cmake --build build/release -j $(JOBS) --target orvan_demo
	testdata/net/in-netns ./build/release/demo/orvan_demo

test: deps
	cmake -S . -B build/test $(GEN) -DCMAKE_BUILD_TYPE=Debug -DORVAN_SANITIZE=ON
	cmake --build build/test -j $(JOBS)
	$(MAKE) fuzz-smoke
	$(MAKE) tsan
	cd build/test && ASAN_OPTIONS=detect_leaks=1:strict_string_checks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest -j $(JOBS) --output-on-failure --timeout 600

# The threads, locks, events, delayed actions and job managers under ThreadSanitizer.
TSAN_TESTS := prog_engine_osApiWrappers_tests prog_engine_coreUtil_tests prog_engine_ioSys_dataBlock_tests
# The threads, locks, events, delayed actions, job managers, and the updater's log,
# events, threads, groups, timers and watchdog under ThreadSanitizer.
TSAN_TESTS := prog_engine_osApiWrappers_tests prog_engine_coreUtil_tests updater_core_tests
tsan: deps
	cmake -S . -B build/tsan $(GEN) -DCMAKE_BUILD_TYPE=Debug -DORVAN_TSAN=ON
	cmake --build build/tsan -j $(JOBS) --target $(TSAN_TESTS)
	TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 ./build/tsan/prog/engine/osApiWrappers/prog_engine_osApiWrappers_tests \
	  --gtest_filter='CritSec*:OsEvent*:SpinLock*:RwLock*:OvThread*:JobManager*:CpuJob*:TimeBase*'
	TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 ./build/tsan/prog/engine/coreUtil/prog_engine_coreUtil_tests \
	  --gtest_filter='DelayedAction*:IdleAction*:ExecuteOnMain*:LagWatch*'
	TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 ./build/tsan/prog/engine/ioSys/dataBlock/prog_engine_ioSys_dataBlock_tests \
	  --gtest_filter='BlkConcurrency*'
	TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 ./build/tsan/updater/core/updater_core_tests \
	  --gtest_filter='KeLog*:KeMutex*:KeEvent*:KeBetterThread*:KeThreadGroup*:KeTimer*:KeWatchdogTest*:KeParserVal.TreesAreCopiedAndReleasedOnManyThreads'

# Each fuzz target runs a short bounded time on top of its seed corpus.
fuzz-smoke: deps
	CC=clang CXX=clang++ cmake -S . -B build/fuzz $(GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVAN_TESTS=OFF -DORVAN_FUZZ=ON
	cmake --build build/fuzz -j $(JOBS)
	bash scripts/run-fuzz build/fuzz $(FUZZ_SECONDS)

fuzz:
	$(MAKE) fuzz-smoke FUZZ_SECONDS=120

bench: deps
	cmake -S . -B build/bench $(GEN) -DCMAKE_BUILD_TYPE=Release -DORVAN_TESTS=OFF -DORVAN_BENCH=ON
	cmake --build build/bench -j $(JOBS)
	bash scripts/run-bench build/bench

format:
	git ls-files '*.cpp' '*.h' | xargs clang-format -i

clean:
	rm -rf build
