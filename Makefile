# The two commands of the README: `make demo` and `make test`. Both install what is
# missing first. Build folders live under build/.
JOBS ?= $(shell nproc)
GEN := -G Ninja
# The fuzz pass of `make test` is a replayable check: every target starts from one fixed
# seed and tries the number of inputs fuzz/smoke-runs gives it, so the same tree tries
# the same inputs here and in CI (`make fuzz-smoke FUZZ_SEED=...` tries others). The
# budget, wall-clock seconds shared by all targets, and the floor, the least any one
# target gets, only cap it: a target stops at four times its share (scripts/run-fuzz).
# `make fuzz` is the search: longer, on random seeds, and it keeps its finds.
FUZZ_BUDGET ?= 120
FUZZ_FLOOR ?= 3
FUZZ_SEED ?= 1
FUZZ_LONG_BUDGET ?= 1200
FUZZ_LONG_FLOOR ?= 60

# The one build of `make test`: clang, ASan+UBSan, libraries with the fuzzer's coverage
# hooks; the test executables and the fuzz targets link the same libraries.
TEST_BUILD := build/test
TEST_CONFIG := CC=clang CXX=clang++ cmake -S . -B $(TEST_BUILD) $(GEN) -DCMAKE_BUILD_TYPE=Debug -DORVAN_FUZZ=ON
PHASE_TIMES := build/phase-times

.PHONY: demo test test-build test-ctest deps bench fuzz fuzz-smoke tsan format format-check clean

deps:
	@bash scripts/install-deps

# The demo runs in a network namespace of its own: its HTTP step starts servers on loopback.
demo: deps
	cmake -S . -B build/release $(GEN) -DCMAKE_BUILD_TYPE=Release -DORVAN_TESTS=OFF
	cmake --build build/release -j $(JOBS) --target orvan_demo
	testdata/net/in-netns ./build/release/demo/orvan_demo

# Runs one phase of `make test` and notes its time; on failure prints the times so far.
define phase
	@start=$$(date +%s); \
	if $(MAKE) --no-print-directory $(2); then \
	  echo "$(1) $$(($$(date +%s) - start))" >> $(PHASE_TIMES); \
	else \
	  echo "$(1) $$(($$(date +%s) - start)) FAILED" >> $(PHASE_TIMES); \
	  awk '{ printf "  %-18s %4d s %s\n", $$1, $$2, $$3 }' $(PHASE_TIMES); exit 1; \
	fi
endef

# The ThreadSanitizer phase is a second build of most of the tree. On a machine of two
# cores or fewer it would take `make test` past its time limit in CI, so there it is left
# to `make tsan` (TEST_TSAN=1 forces it, TEST_TSAN=0 leaves it out anywhere).
TEST_TSAN ?= $(shell [ $(JOBS) -gt 2 ] && echo 1 || echo 0)

test: deps
	@mkdir -p build && : > $(PHASE_TIMES)
	$(call phase,format,format-check)
	$(call phase,configure+build,test-build)
	$(call phase,fuzz-pass,fuzz-smoke)
ifeq ($(TEST_TSAN),1)
	$(call phase,tsan,tsan)
else
	@echo "tsan: left to 'make tsan' on this $(JOBS)-core machine (TEST_TSAN=1 runs it here)"
endif
	$(call phase,ctest,test-ctest)
	@echo "make test: time per phase"
	@awk '{ printf "  %-18s %4d s\n", $$1, $$2; total += $$2 } END { printf "  %-18s %4d s\n", "total", total }' $(PHASE_TIMES)

test-build: deps
	$(TEST_CONFIG)
	cmake --build $(TEST_BUILD) -j $(JOBS)

# The tests wait on servers, child processes and threads for about a third of their
# time, so ctest runs two more at once than there are cores.
CTEST_JOBS ?= $(shell echo $$(($(JOBS) + 2)))
test-ctest:
	cd $(TEST_BUILD) && ASAN_OPTIONS=detect_leaks=1:strict_string_checks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest -j $(CTEST_JOBS) --output-on-failure --timeout 600

# The concurrency tests under ThreadSanitizer: only these executables (and what they
# link) are built. One entry per line, `<test executable>=<gtest filter>`; a team adds
# its own line. Each runs in a network namespace of its own (testdata/net/in-netns), as
# the tests that start servers need; scripts/run-tsan runs JOBS entries at a time.
TSAN_TESTS += prog_engine_osApiWrappers_tests=CritSec*:OsEvent*:SpinLock*:RwLock*:OvThread*:JobManager*:CpuJob*:TimeBase*
TSAN_TESTS += prog_engine_coreUtil_tests=DelayedAction*:IdleAction*:ExecuteOnMain*:LagWatch*
TSAN_TESTS += prog_engine_ioSys_dataBlock_tests=BlkConcurrency*
TSAN_TESTS += updater_core_tests=KeLog*:KeMutex*:KeEvent*:KeBetterThread*:KeThreadGroup*:KeTimer*:KeWatchdogTest*:KeParserVal.TreesAreCopiedAndReleasedOnManyThreads
TSAN_TESTS += updater_downloader_tests=KedProject*:KedCheck*:HttpSeedRegistry*:KedStorage*:KedFileUtils.ZeroPadded*:KedFileUtils.Obsolete*
TSAN_TESTS += updater_session_tests=ActionTest.*
TSAN_TESTS += updater_session_net_tests=SessionNet.ReleaseRacesFinishingRequests:AccountNet.ItemPageStages:AccountNet.ReleaseStopsRunningAccountRequests
TSAN_TESTS += updater_downloader_bt_tests=KedLoader.ConcurrentFirstUse*
TSAN_TESTS += updater_downloader_bt_tests=KedDownload.TwoProjectsInOneSessionSeeOnlyTheirOwnTorrent:KedDownload.PeerListShowsSeederAndWebSeedWhileDownloading
TSAN_TESTS += updater_downloader_bt_tests=LtDiskIo*
TSAN_TESTS += updater_core_net_tests=*
TSAN_TESTS += prog_daruRoda_marlet_bindMarletEx_tests=Utf8CaseTables.ConcurrentFirstUse*
TSAN_TESTS += launcher_host_tests=ScriptCbQueueConcurrency*:KepmasterFailback*:HttpNatives.SyncPostsAreWaitedForAtShutdown
TSAN_TESTS += launcher_content_tests=FileManagerThreads*
TSAN_TESTS += launcher_host_tests=ScriptCbQueueTest.AWorkersNotificationReplacesACallTheMainThreadAlreadyTook
TSAN_TESTS += prog_daruRoda_marlet_http_tests=EventBusConcurrency*
TSAN_TESTS += launcher_ui_tests=MainWindow.WebImagesArriveOverHttpsOnTheMainThread
TSAN_TESTS += launcher_host_tests=LauncherVersionCheck*:GameVersionCheck*:VersionCheckerThread*
TSAN_TESTS += launcher_host_tests=SteamLoading*
TSAN_TESTS += launcher_host_tests=DownloadKepServiceTest.StopInTheObsoleteWaitEndsBeforeThePatch:DownloadKepTest.QueuedNotificationsOutliveTheJob:DownloadKepTest.PatcherStreamErrorIsLogged
TSAN_TESTS += launcher_host_tests=DownloaderProjectThreads*
tsan: deps
	cmake -S . -B build/tsan $(GEN) -DCMAKE_BUILD_TYPE=Debug -DORVAN_TSAN=ON -DORVAN_TSAN_TESTS="$(strip $(TSAN_TESTS))"
	cmake --build build/tsan -j $(JOBS) --target $(sort $(foreach t,$(TSAN_TESTS),$(firstword $(subst =, ,$(t)))))
	bash scripts/run-tsan build/tsan $(JOBS) $(foreach t,$(TSAN_TESTS),'$(t)')

# The fuzz targets of the test build on their seed corpus, from the fixed seed FUZZ_SEED,
# each for its inputs of fuzz/smoke-runs.
fuzz-smoke: deps
	$(TEST_CONFIG)
	cmake --build $(TEST_BUILD) -j $(JOBS) --target orvan_fuzz_targets
	bash scripts/run-fuzz $(TEST_BUILD) --budget $(FUZZ_BUDGET) --floor $(FUZZ_FLOOR) --jobs $(JOBS) --seed $(FUZZ_SEED)

# A longer pass whose finds that add coverage are merged into fuzz/corpus/ (commit them).
fuzz: deps
	$(TEST_CONFIG)
	cmake --build $(TEST_BUILD) -j $(JOBS) --target orvan_fuzz_targets
	bash scripts/run-fuzz $(TEST_BUILD) --budget $(FUZZ_LONG_BUDGET) --floor $(FUZZ_LONG_FLOOR) --jobs $(JOBS) --merge

bench: deps
	cmake -S . -B build/bench $(GEN) -DCMAKE_BUILD_TYPE=Release -DORVAN_TESTS=OFF -DORVAN_BENCH=ON
	cmake --build build/bench -j $(JOBS)
	bash scripts/run-bench build/bench

format:
	git ls-files '*.cpp' '*.h' | xargs clang-format -i

# The first phase of `make test`: a clang-format dry run over the lines a change touches
# in *.cpp and *.h files, failing on any difference (not every older file is formatted
# yet, so untouched lines are left alone). The change is the working tree against
# FORMAT_BASE when given; else, in CI (CI=true, a fresh clone of one branch), the last
# commit (HEAD~1); else the merge base with the branch's upstream, origin/main or main.
# With no such commit (a first commit, a clone of depth 1) it checks nothing and says so.
FORMAT_BASE ?=
format-check:
	bash scripts/check-format $(FORMAT_BASE)

clean:
	rm -rf build

# The downloader under load, outside `make test` (about an hour): 200 installs in a row of
# a generated 5,000-file game of 200 MiB from an nginx web seed and an aria2c seeder, then
# 100 from the web seed alone, each checked byte for byte; any stall or crash fails it.
STRESS_BUILD := build/stress
STRESS_RUN = ORVAN_SOURCE_DIR=$(CURDIR) ORVAN_STRESS_FILES=5000 ORVAN_STRESS_MEAN=41943 testdata/net/in-netns \
  $(STRESS_BUILD)/updater/downloader/bt/updater_downloader_bt_tests --gtest_filter='KedManyFiles.*'
.PHONY: stress
stress: deps
	CC=clang CXX=clang++ cmake -S . -B $(STRESS_BUILD) $(GEN) -DCMAKE_BUILD_TYPE=Release
	cmake --build $(STRESS_BUILD) -j $(JOBS) --target updater_downloader_bt_tests
	ORVAN_STRESS_INSTALLS=200 ORVAN_STRESS_SOURCES=both $(STRESS_RUN)
	ORVAN_STRESS_INSTALLS=100 ORVAN_STRESS_SOURCES=web $(STRESS_RUN)
