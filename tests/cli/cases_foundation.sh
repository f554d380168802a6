# The tool's foundation: versions, outputs that appear only when complete, inputs that cannot
# seek (cases_convert.sh covers the commands' own use of them). Sourced by run_case.sh.

# partials [DIR]: the temporary files of outputs in the folder (default .).
partials() { find "${1:-.}" -maxdepth 1 -name '*partial*'; }
# No temporary file of an output may stay behind.
no_partials() {
    left=$(partials)
    [ -z "$left" ] || fail "left behind: $left"
}

case_version() {
    for flag in --version -V; do
        run 0 $flag
        lines 1 out
        grep -Eq '^odq [0-9]+\.[0-9]+\.[0-9]+ \(libodq [0-9]+\.[0-9]+\.[0-9]+\)$' out ||
            fail "odq $flag: $(cat out)"
    done
}

# A target that is no regular file is written in place, never replaced by a rename.
case_special_targets() {
    run 0 create /dev/null --phantom ct --size 8 8 8
    has "to /dev/null" err
    [ -c /dev/null ] || fail "/dev/null replaced"
    if [ -w /dev/full ]; then
        run 1 create /dev/full --phantom ct --size 8 8 8
        has "odq create: cannot write /dev/full: No space left on device" err
        [ -c /dev/full ] || fail "/dev/full replaced"
    fi
    [ -z "$(partials /dev)" ] || fail "a temporary file in /dev"
}

# A signal during a long write removes the temporary file, keeps the old target, and ends
# the tool with that signal. SIGINT is left out: sh starts background jobs with it ignored.
case_signal_removes_partial() {
    echo "old bytes" > big.odq
    for sig_num in TERM:15 HUP:1; do
        sig=${sig_num%:*}
        # One LZMA2 encoder on 32 MiB: many seconds of work, even on a fast machine, while
        # making the phantom first is quick even under a sanitizer on a busy one.
        "$ODQ" create big.odq --phantom ct --size 256 256 256 --codec lzma -j 1 -q 2>err &
        pid=$!
        # Wait until the temporary file exists, so that the signal lands during the write.
        n=0
        while [ -z "$(partials)" ] && [ $n -lt 1800 ]; do
            sleep 0.1
            n=$((n + 1))
        done
        [ $n -lt 1800 ] || fail "no temporary file appeared"
        sleep 0.5
        kill -"$sig" $pid
        wait $pid
        got=$?
        [ $got -eq $((128 + ${sig_num#*:})) ] || fail "SIG$sig: status $got"
        [ "$(cat big.odq)" = "old bytes" ] || fail "SIG$sig: big.odq changed"
        no_partials
    done
}

# A damaged .odq from a pipe is refused cleanly, with nothing written.
case_truncated_pipe() {
    # shellcheck disable=SC2002 # a pipe, not a file, on standard input
    cat "$DATA/hostile/truncated_in_data.odq" | "$ODQ" extract - -o x.raw 2>err
    [ $? -eq 1 ] || fail "a truncated pipe: status not 1"
    lines 1 err
    [ ! -e x.raw ] || fail "x.raw written from a truncated input"
    no_partials
}

# A detached header and its data land together or not at all; through a link both go to the
# header's real folder.
case_nhdr_lands_whole() {
    run 0 create a.odq --phantom labels --size 64 64 16
    echo old-data > x.raw
    if [ -w /dev/full ]; then
        # The header cannot be written: the data file stays as it was.
        ln -s /dev/full x.nhdr
        run 1 convert a.odq x.nhdr
        has "cannot write x.nhdr: No space left on device" err
        [ "$(cat x.raw)" = old-data ] || fail "x.raw replaced though its header failed"
        no_partials
    fi
    mkdir else
    echo old > else/y.nhdr
    ln -s else/y.nhdr z.nhdr
    run 0 convert a.odq z.nhdr
    [ -L z.nhdr ] || fail "the link z.nhdr was replaced"
    has "data file: ./y.raw" else/y.nhdr
    [ ! -e z.raw ] && [ ! -e y.raw ] || fail "the data landed beside the link"
    # Read back through the link too: the data file is beside the real header, not the link.
    for h in else/y.nhdr z.nhdr; do
        run 0 convert $h back.odq
        run 0 diff a.odq back.odq
    done
    # A data file that is the header itself, by a link, is refused before anything is written.
    ln -s h.nhdr h.raw
    mkdir t
    ln -s t/f.nhdr p.nhdr
    ln -s f.nhdr t/f.raw
    for h in h.nhdr p.nhdr; do
        run 1 convert a.odq $h
        has "its data file" err
        has "is the header itself (through a link)" err
    done
    [ ! -e h.nhdr ] && [ ! -e t/f.nhdr ] && [ -L h.raw ] && [ -L t/f.raw ] ||
        fail "a header whose data file is itself was written"
    no_partials
    # In a sticky folder a user may not replace another's file: whichever of the two is
    # refused, both stay as they were and nothing of the attempt is left.
    if [ "$(id -u)" -eq 0 ] && command -v setpriv > /dev/null; then
        chmod 755 . && mkdir s && chmod 1777 s && chmod 644 a.odq
        for theirs in s/o.nhdr s/o.raw; do
            echo OLD > s/o.raw && echo OLD > s/o.nhdr && chmod 666 s/o.raw s/o.nhdr
            chown nobody $theirs
            ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0" setpriv --reuid=65534 \
                --regid=65534 --clear-groups "$ODQ" convert a.odq s/o.nhdr > out 2> err
            [ $? -eq 1 ] || fail "$theirs not ours: status not 1"
            has "Operation not permitted" err
            [ "$(cat s/o.raw s/o.nhdr)" = "OLD
OLD" ] || fail "$theirs not ours: the old files changed"
            [ "$(ls -A s)" = "o.nhdr
o.raw" ] || fail "$theirs not ours: left in s: $(ls -A s)"
            rm -f s/o.raw s/o.nhdr
        done
    fi
    # A full disk: nothing of either file, whichever fails (root alone may mount one).
    mkdir small
    mount -t tmpfs -o size=64k tmpfs small 2>/dev/null || return 0
    ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0" "$ODQ" convert a.odq small/y.nhdr \
        > out 2> err
    got=$?
    "$ODQ" create small/c.odq --phantom ct --size 64 64 64 2> err2
    got2=$?
    left=$(ls -A small)
    umount small
    [ $got -eq 1 ] || fail "convert to a full disk: status $got"
    [ $got2 -eq 1 ] || fail "create on a full disk: status $got2"
    has "cannot write small/c.odq: No space left on device" err2
    [ -z "$left" ] || fail "left on the full disk: $left"
}

# An output through a symbolic link: the file it names is created or replaced, owner, group
# and mode kept, and the link stays.
case_link_targets() {
    ln -s missing.odq l.odq
    mkdir sub
    ln -s sub/m.odq l2.odq
    ln -s ../far.odq sub/m.odq
    for link in l.odq l2.odq; do
        run 0 create $link --phantom ct --size 8 8 8
        [ -L $link ] || fail "$link is no longer a link"
    done
    [ -f missing.odq ] && [ -f far.odq ] || fail "the files the links name were not created"
    ln -s loop1.odq loop2.odq
    ln -s loop2.odq loop1.odq
    run 1 create loop1.odq --phantom ct --size 8 8 8
    has "cannot write loop1.odq: Too many levels of symbolic links" err
    [ "$(id -u)" -eq 0 ] || return 0
    cp missing.odq own.odq
    chown nobody:nogroup own.odq && chmod 640 own.odq || return 0
    run 0 convert missing.odq own.odq --codec lz4
    [ "$(stat -c '%U:%G %a' own.odq)" = "nobody:nogroup 640" ] ||
        fail "the replaced file is now $(stat -c '%U:%G %a' own.odq)"
}

# Names up to the longest a folder takes: the temporary names shorten the name's stem, keep
# its ending, and give up clearly only when not even the last extension leaves room.
case_long_names() {
    run 0 create a.odq --phantom labels --size 4 4 4
    x=$(printf 'x%.0s' $(seq 236))
    y=$(printf 'y%.0s' $(seq 250))
    for out in $x.odq $y.nhdr "x.$x.nii.gz" "$(printf 'é%.0s' $(seq 120)).odq"; do
        for time in first again; do
            run 0 convert a.odq "$out"
        done
        run 0 convert "$out" back.odq
        "$ODQ" diff a.odq back.odq > out  # NIfTI adds its own text fields
        has "0 voxels differ (of 64)"
    done
    [ -f $y.raw ] || fail "no data file beside the long header"
    run 1 create "a.$y" --phantom labels --size 4 4 4
    has "leaves no room for a temporary file's name" err
    no_partials
}

# Endless inputs that are no .odq file are refused at their signature, not read into memory.
case_endless_inputs() {
    run 1 info /dev/zero
    has "odq info: /dev/zero: not an ODQ file (the signature does not match); not read further" err
    while read -r args; do
        # shellcheck disable=SC2086
        yes | ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0" timeout 20 "$ODQ" \
            $args > out 2> err
        got=$?
        [ $got -eq 1 ] || fail "yes | odq $args: status $got"
        has "odq ${args%% *}: standard input: not an ODQ file" err
    done <<'TABLE'
info -
verify -
extract - -o x.raw
TABLE
}

# An input that can be read only once, named twice, is refused before anything waits on it.
case_inputs_named_twice() {
    run 0 create a.odq --phantom labels --size 4 4 4
    mkfifo f
    for cmd in info verify; do
        timeout 20 "$ODQ" $cmd f f > out 2> err
        [ $? -eq 2 ] || fail "$cmd f f: status $?"
        has "'f': the same pipe as 'f', which can be read only once" err
        timeout 20 "$ODQ" $cmd - a.odq - < a.odq > out 2> err
        [ $? -eq 2 ] || fail "$cmd - -: status $?"
        has "'-' given twice: standard input can be read only once" err
    done
}

# Standard output that cannot take the report: a failure, never success; diff's is 2, as its 1
# means "they differ".
case_stdout_full() {
    [ -w /dev/full ] || return 0
    run 0 create a.odq --phantom labels --size 4 4 4
    for want in 2:diff 1:info 1:verify 1:stats; do
        if [ "${want#*:}" = diff ]; then set -- a.odq a.odq; else set -- a.odq; fi
        ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0" "$ODQ" "${want#*:}" "$@" \
            > /dev/full 2> err
        got=$?
        [ $got -eq "${want%%:*}" ] || fail "${want#*:} > /dev/full: status $got"
        has "cannot write to standard output: No space left on device" err
    done
}

# The completion offers every long option of each command.
case_completion_options() {
    src=$(cd "$(dirname "$0")/../../cli" && pwd)
    while read -r cmd options; do
        for opt in $options; do
            bash -c ". '$src/odq.bash'; COMP_WORDS=(odq $cmd -); COMP_CWORD=2; _odq
                     printf '%s\n' \"\${COMPREPLY[@]}\"" | grep -qx -- "$opt" ||
                fail "the completion does not offer $cmd $opt"
        done
    done <<'TABLE'
extract --output -o --threads -j --z
slice --output -o --threads -j
view --output -o --threads -j
stats --threads -j
convert --threads -j
diff --threads -j
create --threads -j
verify --threads -j
TABLE
}
