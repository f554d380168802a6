# The man page and the bash completion know every option the help texts name.
case_man_and_completion() {
    src=$(cd "$(dirname "$0")/../../cli" && pwd)
    for c in info verify create extract slice convert stats view diff; do
        run 0 $c --help
        for opt in $(grep -oE '^ +(-[a-zA-Z], )?--[a-z0-9-]+' out | grep -oE -- '--[a-z0-9-]+'); do
            [ "$opt" = --help ] || [ "$opt" = --quiet ] && continue
            man=$(printf '%s' "$opt" | sed 's/-/\\-/g')
            grep -qF -- "$man" "$src/odq.1" || fail "odq.1 does not name $c $opt"
            bash -c ". '$src/odq.bash'; COMP_WORDS=(odq $c -); COMP_CWORD=2; _odq
                     printf '%s\n' \"\${COMPREPLY[@]}\"" | grep -qx -- "$opt" ||
                fail "the completion does not offer $c $opt"
        done
        grep -qF "odq $c " "$src/odq.1" || fail "odq.1 has no section for $c"
    done
    if command -v groff > /dev/null; then
        groff -man -ww -z "$src/odq.1" 2> groff.err
        [ ! -s groff.err ] || fail "groff: $(cat groff.err)"
    fi
}

# docs/view.png, shown in the README, is the picture the demo makes of its phantom.
case_readme_picture() {
    docs=$(cd "$(dirname "$0")/../../docs" && pwd)
    run 0 create ct.odq --phantom ct --size 128 128 64 --spacing 1 1 2 --space LPS --codec lz4
    run 0 view ct.odq -o view.png
    "$CHECK" png view.png made.raw > made.txt || fail "cli_check refused view.png"
    "$CHECK" png "$docs/view.png" docs.raw > docs.txt || fail "cli_check refused docs/view.png"
    cmp -s made.txt docs.txt && cmp -s made.raw docs.raw ||
        fail "docs/view.png is not what 'odq view' makes of the demo's phantom (run scripts/demo.sh and copy out/demo/ct-view.png)"
}
