# odq info and odq verify: several files, JSON Lines, damaged payloads, inputs that are pipes.
# Sourced by run_case.sh.

# json_lines N: ./out is N lines, each a JSON object.
json_lines() {
    lines "$1" out
    /usr/bin/python3 -c 'import json,sys; [json.loads(l) for l in sys.stdin]' < out ||
        fail "a line of out is not JSON"
}

# blocks N: ./out holds N blocks, one blank line apart, each starting with its file line.
blocks() {
    [ "$(grep -c '^file           ' out)" -eq "$1" ] || fail "not $1 file lines"
    [ "$(grep -c '^$' out)" -eq $(($1 - 1)) ] || fail "not $1 blocks one blank line apart"
    awk 'NR == 1 || gap { if ($0 !~ /^file /) exit 1 } { gap = ($0 == "") }' out ||
        fail "a block does not start with its file line"
}

# One bad file among good ones: every other file is still described, the status is 1.
case_info_many() {
    run 0 create a.odq --phantom ct --size 8 8 4
    run 0 create b.odq --phantom labels --size 4 4 4 --codec lz4
    echo "not a volume at all" > text.odq
    run 1 info a.odq text.odq missing.odq b.odq
    blocks 2
    has "file           a.odq"
    has "file           b.odq"
    has "odq info: text.odq: odq_read_file_sig: Not an ODQ file." err
    has "odq info: cannot open missing.odq" err
    lines 2 err
    run 1 info --json a.odq text.odq missing.odq b.odq
    json_lines 4
    has '{"file":"text.odq","error":"odq_read_file_sig: Not an ODQ file.","warnings":[]}'
    has '{"file":"missing.odq","error":"cannot open missing.odq'
    hasnt "FATAL"
    [ ! -s err ] || fail "info --json wrote on stderr"
    run 0 info --json a.odq b.odq
    json_lines 2

    head -c 100 a.odq > cut.odq
    run 1 verify a.odq cut.odq b.odq
    blocks 3
    [ "$(grep -c '^verdict        OK$' out)" -eq 2 ] || fail "not two good verdicts"
    has "decode         FAILED: odq_fread_default: Failed to read from file stream."
    grep -q "DATA .*CUT$" out || fail "no CUT row"
    [ "$(tail -n 1 out)" = "verdict        OK" ] || fail "the last file was not verified"
    run 1 verify --json a.odq cut.odq missing.odq
    json_lines 3
    has '"decode":{"ok":true,"voxels_size":512}'
    has '"crc":"CUT"}],"chunk_count":3'
    has '"verdict":"BAD"}'
    has '{"file":"missing.odq","error":"cannot open missing.odq'
    # getopt's forms; -q leaves stderr empty.
    run 0 verify -j0 --threads=2 -q -- a.odq
    [ ! -s err ] || fail "verify -q wrote on stderr"
}

# A damaged DATA chunk: info still shows the payload, says its crc is bad and that the voxels
# were not decoded; the status stays 0, since the description reads.
case_info_damaged_data() {
    run 0 create g.odq --phantom ct --size 16 16 8
    printf '\377' | dd of=g.odq bs=1 seek=100 conv=notrunc 2>/dev/null
    run 0 info g.odq
    has "payload        1583 bytes (1.5 KiB) for 4096 voxel bytes (4.0 KiB), ratio 2.59:1, crc BAD"
    has "checked        description, chunk crcs, LZMA2 headers; voxels not decoded (odq verify does)"
    has "problem        DATA chunk at offset 80: crc mismatch"
    hasnt "none"
    run 0 info g.odq --json
    has '"payload_size":1583,"ratio":2.587'
    has '"payload_crc_ok":false'
    has '"checked":["description","chunks","lzma2_headers"],"chunk_problems":["DATA chunk at offset 80: crc mismatch'
}

# A FIFO or standard input is read once: the walk and the decode see the same bytes, and
# nothing waits for a second reading.
case_verify_pipes() {
    run 0 create g.odq --phantom ct --size 16 16 8
    cp g.odq bad.odq
    printf '\377' | dd of=bad.odq bs=1 seek=100 conv=notrunc 2>/dev/null
    mkfifo f.fifo
    for want in 0:g.odq 1:bad.odq; do
        file=${want#*:}
        timeout 20 sh -c "cat $file > f.fifo" &
        timeout 20 "$ODQ" verify f.fifo >out 2>err
        got=$?
        wait
        [ $got -eq "${want%%:*}" ] || fail "verify of $file through a FIFO: status $got"
        tail -n 1 out | grep -q "^verdict" || fail "verify of $file through a FIFO: no verdict"
        # shellcheck disable=SC2002 # a pipe, not a file, on standard input
        cat "$file" | timeout 20 "$ODQ" verify - >out 2>err
        got=$?
        [ $got -eq "${want%%:*}" ] || fail "verify - of $file through a pipe: status $got"
    done
    has "decode         FAILED: odq_read_chunk_end: CRC failed."
    has "file           -"
    timeout 20 sh -c "cat g.odq > f.fifo" &
    timeout 20 "$ODQ" info f.fifo >out 2>err || fail "info on a FIFO: status $?"
    wait
    has "payload        1583 bytes"
    # shellcheck disable=SC2002
    cat g.odq | timeout 20 "$ODQ" info --json - >out 2>err || fail "info --json -: status $?"
    json_lines 1
}

# A verify that is killed takes its decoding child along. The child is held at its last line
# on stderr (a FIFO filled up that nobody reads), so that it is surely there when its parent
# goes.
case_verify_killed() {
    run 0 create g.odq --phantom ct --size 16 16 8
    mkfifo errs
    sleep 60 < errs &
    reader=$!
    exec 4> errs
    timeout 1 cat /dev/zero >&4
    "$ODQ" verify g.odq > out 2>&4 &
    pid=$!
    n=0
    child=
    while [ -z "$child" ] && [ $n -lt 200 ]; do
        child=$(ps -o pid= --ppid $pid | tr -d ' ')
        sleep 0.05
        n=$((n + 1))
    done
    [ -n "$child" ] || { kill $pid $reader; fail "no decoding child appeared"; }
    kill -TERM $pid
    wait $pid
    n=0
    while [ -n "$(ps -o stat= -p "$child" | grep -v Z)" ] && [ $n -lt 40 ]; do
        sleep 0.05
        n=$((n + 1))
    done
    alive=$(ps -o stat= -p "$child" | grep -v Z)
    [ -z "$alive" ] || kill -KILL "$child"
    exec 4>&-
    kill $reader
    [ -z "$alive" ] || fail "the decoding child $child outlived its parent"
}
