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
        "$ODQ" create big.odq --phantom ct --size 512 512 512 --codec lzma -q 2>err &
        pid=$!
        # Wait until the temporary file exists, so that the signal lands during the write.
        n=0
        while [ -z "$(partials)" ] && [ $n -lt 300 ]; do
            sleep 0.1
            n=$((n + 1))
        done
        [ $n -lt 300 ] || fail "no temporary file appeared"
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
