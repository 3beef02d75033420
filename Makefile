# Two commands set everything up: `make run` and `make test`.
JOBS    ?= $(shell nproc 2>/dev/null || echo 2)
BUILD   ?= build
ASAN    ?= build-asan
RUN_BUILD ?= build-run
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

# Builds the server alone (no test, so no GoogleTest), in a folder of its own, and starts it
# in ./run/, where it finds or creates its three files.
run:
	cmake -S . -B $(RUN_BUILD) $(CMAKE_FLAGS) -DMOSSGATE_TESTS=OFF >/dev/null
	cmake --build $(RUN_BUILD) -j $(JOBS) --target mossgate
	mkdir -p run
	cd run && ../$(RUN_BUILD)/mossgate $(ARGS)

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

# The stripped binary, its manual page, the systemd unit and the three files the service
# reads in CONFDIR, and nothing else, so it runs as any user with DESTDIR set. A file already
# in CONFDIR is the admin's and is never replaced. The service's user is made once by hand
# (README.md); installed as root for real, OPERS.INI is then given to its group.
PREFIX  ?= /usr/local
SBINDIR ?= $(PREFIX)/sbin
MANDIR  ?= $(PREFIX)/share/man
SYSCONFDIR ?= $(PREFIX)/etc
CONFDIR ?= $(SYSCONFDIR)/mossgate
UNITDIR ?= $(PREFIX)/lib/systemd/system
BINARY  ?= $(BUILD)/mossgate
STRIP   ?= strip

install: build
	$(MAKE) --no-print-directory install-files

# The copy alone, from a tree that is already built. The files are copied as they are: the
# server takes LF, CR and CR LF alike as a line end.
install-files:
	install -d $(DESTDIR)$(SBINDIR) $(DESTDIR)$(MANDIR)/man8 $(DESTDIR)$(CONFDIR) \
	  $(DESTDIR)$(UNITDIR)
	install -m 0755 -s --strip-program=$(STRIP) $(BINARY) $(DESTDIR)$(SBINDIR)/mossgate
	install -m 0644 docs/mossgate.8 $(DESTDIR)$(MANDIR)/man8/mossgate.8
	sed -e 's|@SBINDIR@|$(SBINDIR)|g' -e 's|@CONFDIR@|$(CONFDIR)|g' packaging/mossgate.service.in \
	  >$(DESTDIR)$(UNITDIR)/mossgate.service
	chmod 0644 $(DESTDIR)$(UNITDIR)/mossgate.service
	[ -e $(DESTDIR)$(CONFDIR)/MOSSGATE.INI ] || \
	  install -m 0644 packaging/MOSSGATE.INI $(DESTDIR)$(CONFDIR)/MOSSGATE.INI
	[ -e $(DESTDIR)$(CONFDIR)/MOTD.TXT ] || \
	  install -m 0644 packaging/MOTD.TXT $(DESTDIR)$(CONFDIR)/MOTD.TXT
	[ -e $(DESTDIR)$(CONFDIR)/OPERS.INI ] || \
	  install -m 0640 packaging/OPERS.INI $(DESTDIR)$(CONFDIR)/OPERS.INI
	if [ -z "$(DESTDIR)" ] && [ "$$(id -u)" = 0 ] && getent group mossgate >/dev/null; then \
	  chgrp mossgate $(CONFDIR)/OPERS.INI; fi

# The admin's files in CONFDIR stay.
uninstall:
	rm -f $(DESTDIR)$(SBINDIR)/mossgate $(DESTDIR)$(MANDIR)/man8/mossgate.8 \
	  $(DESTDIR)$(UNITDIR)/mossgate.service

# The Debian package, in build-deb/. Its binary is built the way Debian builds its own: with
# dpkg-buildflags' hardening, passed on every run (a folder configured without them is never
# reused), and linked against the shared libraries, whose security updates then reach it (the
# static binary of `make build` is for running without any package). The tools are checked
# first, and a configuration that fails leaves no build-deb/ behind. Two runs from one commit
# give the same package, byte for byte.
DEB_BUILD ?= build-deb

deb:
	scripts/make-deb.sh --check-tools
	DEB_BUILD_MAINT_OPTIONS=hardening=+all; export DEB_BUILD_MAINT_OPTIONS; \
	  cmake -S . -B $(DEB_BUILD) $(CMAKE_FLAGS) -DMOSSGATE_STATIC=OFF -DMOSSGATE_TESTS=OFF \
	    -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	    "-DCMAKE_CXX_FLAGS=$$(dpkg-buildflags --get CPPFLAGS) $$(dpkg-buildflags --get CXXFLAGS)" \
	    "-DCMAKE_EXE_LINKER_FLAGS=$$(dpkg-buildflags --get LDFLAGS)" >/dev/null || \
	  { rm -rf $(DEB_BUILD); exit 1; }
	cmake --build $(DEB_BUILD) -j $(JOBS) --target mossgate
	scripts/make-deb.sh $(DEB_BUILD)/mossgate $(DEB_BUILD)

clean:
	rm -rf $(BUILD) $(ASAN) $(RUN_BUILD) build-fuzz $(DEB_BUILD)
