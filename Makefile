# Two commands set everything up: `make run` and `make test`.
JOBS    ?= $(shell nproc 2>/dev/null || echo 2)
BUILD   ?= build
ASAN    ?= build-asan
WERROR  := $(if $(CI),ON,OFF)
CMAKE_FLAGS := -DMOSSGATE_WERROR=$(WERROR)

FUZZ_SECONDS ?= 20

.PHONY: all build run test test-setup test-asan test-fuzz fuzz format-check clean bench \
        hostile install install-files uninstall deb

all: build

# Configured on every build, so the flags of this run hold even where the build folder exists
# (a `CI=true make test` after a plain one builds with -Werror); same flags, no rebuild.
build:
	cmake -S . -B $(BUILD) $(CMAKE_FLAGS) >/dev/null
	cmake --build $(BUILD) -j $(JOBS)

# Starts the server in ./run/, where it finds or creates its three files.
run: build
	mkdir -p run
	cd run && ../$(BUILD)/mossgate $(ARGS)

test-asan:
	cmake -S . -B $(ASAN) $(CMAKE_FLAGS) -DMOSSGATE_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug >/dev/null
	cmake --build $(ASAN) -j $(JOBS) --target unit_tests scenario_tests
	cd $(ASAN) && ctest -L 'unit|scenario' -j $(JOBS) --output-on-failure

# Each libFuzzer target for a short bounded time; `make fuzz` runs them longer.
test-fuzz:
	scripts/run-fuzz.sh $(FUZZ_SECONDS)

fuzz:
	scripts/run-fuzz.sh 600

format-check:
	clang-format --dry-run --Werror $$(git ls-files '*.cpp' '*.h')

# What the tests need and the machine lacks is installed first (or one line says how). Then
# the format check, the sanitizer build of the unit and scenario tests, the fuzz targets for a
# short while, and every test.
test: test-setup
	$(MAKE) --no-print-directory format-check test-asan test-fuzz build
	cd $(BUILD) && ctest -j $(JOBS) --output-on-failure

test-setup:
	scripts/install-test-tools.sh

bench: build
	bench/run_all.sh

# Every abuse pattern against a fresh server, with its peak memory and a quiet client's PONG
# wait; the figures go to docs/HOSTILE.md by hand (bench/hostile/hostile.py --markdown FILE).
hostile: build
	python3 bench/hostile/hostile.py

# The binary, its manual page, the systemd unit and the example MOSSGATE.INI, and nothing
# else, so it runs as any user with DESTDIR set. The service's user is made once by hand
# (README.md); systemd makes its state directory at the first start.
PREFIX  ?= /usr/local
SBINDIR ?= $(PREFIX)/sbin
MANDIR  ?= $(PREFIX)/share/man
DATADIR ?= $(PREFIX)/share/mossgate
UNITDIR ?= $(PREFIX)/lib/systemd/system
BINARY  ?= $(BUILD)/mossgate

install: build
	$(MAKE) --no-print-directory install-files

# The copy alone, from a tree that is already built. The server reads DOS text, so every line
# of the example MOSSGATE.INI gets its CR LF here.
install-files:
	install -d $(DESTDIR)$(SBINDIR) $(DESTDIR)$(MANDIR)/man8 $(DESTDIR)$(DATADIR) \
	  $(DESTDIR)$(UNITDIR)
	install -m 0755 $(BINARY) $(DESTDIR)$(SBINDIR)/mossgate
	install -m 0644 docs/mossgate.8 $(DESTDIR)$(MANDIR)/man8/mossgate.8
	sed 's|@SBINDIR@|$(SBINDIR)|g' packaging/mossgate.service.in >$(DESTDIR)$(UNITDIR)/mossgate.service
	chmod 0644 $(DESTDIR)$(UNITDIR)/mossgate.service
	sed 's/$$/\r/' packaging/MOSSGATE.INI >$(DESTDIR)$(DATADIR)/MOSSGATE.INI
	chmod 0644 $(DESTDIR)$(DATADIR)/MOSSGATE.INI

uninstall:
	rm -f $(DESTDIR)$(SBINDIR)/mossgate $(DESTDIR)$(MANDIR)/man8/mossgate.8 \
	  $(DESTDIR)$(UNITDIR)/mossgate.service $(DESTDIR)$(DATADIR)/MOSSGATE.INI
	-rmdir $(DESTDIR)$(DATADIR)

# The Debian package, in build-deb/. Its binary is built the way Debian builds its own: with
# dpkg-buildflags' hardening and linked against the shared libraries, whose security updates
# then reach it (the static binary of `make build` is for running without any package).
DEB_BUILD ?= build-deb

$(DEB_BUILD)/CMakeCache.txt:
	DEB_BUILD_MAINT_OPTIONS=hardening=+all; export DEB_BUILD_MAINT_OPTIONS; \
	  CXXFLAGS="$$(dpkg-buildflags --get CPPFLAGS) $$(dpkg-buildflags --get CXXFLAGS)" \
	  LDFLAGS="$$(dpkg-buildflags --get LDFLAGS)" \
	  cmake -S . -B $(DEB_BUILD) $(CMAKE_FLAGS) -DMOSSGATE_STATIC=OFF -DMOSSGATE_TESTS=OFF

deb: $(DEB_BUILD)/CMakeCache.txt
	cmake --build $(DEB_BUILD) -j $(JOBS) --target mossgate
	scripts/make-deb.sh $(DEB_BUILD)/mossgate $(DEB_BUILD)

clean:
	rm -rf $(BUILD) $(ASAN) build-fuzz $(DEB_BUILD)
