# bash completion for odq. Installed as share/bash-completion/completions/odq.
_odq() {
    local cur prev words cword
    _init_completion 2>/dev/null || {
        cur=${COMP_WORDS[COMP_CWORD]}
        prev=${COMP_WORDS[COMP_CWORD - 1]}
        words=("${COMP_WORDS[@]}")
        cword=$COMP_CWORD
    }
    local commands="info verify create extract slice convert stats view diff"
    if [ "$cword" -eq 1 ]; then
        COMPREPLY=($(compgen -W "$commands --help --version" -- "$cur"))
        return
    fi
    local command=${words[1]} options="" files="@(odq)"
    case $command in
        info) options="--json" ;;
        verify) options="--json --threads -j" ;;
        create) options="--raw --size --type --components --primitive --phantom --spacing
                         --rectilinear --origin --direction --space --unit --extra --text
                         --codec --threads -j" ;;
        extract) options="--output -o --z --threads -j" ;;
        slice) options="--axis --index --output -o --window --percentile --component --scale
                        --threads -j" ;;
        convert) options="--to --codec --threads -j --frame --nifti2"
                 files="@(odq|nrrd|nhdr|nii|nii.gz|vti|vtr)" ;;
        stats) options="--json --threads -j" ;;
        view) options="--output -o --at --window --percentile --component --scale --threads
                       -j" ;;
        diff) options="--tolerance --max --threads -j" files="@(odq|nrrd|nhdr|nii|nii.gz)" ;;
        *) return ;;
    esac
    case $prev in
        --type) COMPREPLY=($(compgen -W "u8 i8 u16 i16 u32 i32 u64 i64 f32 f64" -- "$cur")); return ;;
        --phantom) COMPREPLY=($(compgen -W "ct labels" -- "$cur")); return ;;
        --codec) COMPREPLY=($(compgen -W "lzma lz4" -- "$cur")); return ;;
        --axis) COMPREPLY=($(compgen -W "x y z" -- "$cur")); return ;;
        --to) COMPREPLY=($(compgen -W "odq nrrd nii nii.gz vti vtr" -- "$cur")); return ;;
        --space) COMPREPLY=($(compgen -W "RAS LAS LPS scanner-xyz 3D-right-handed 3D-left-handed" -- "$cur")); return ;;
        --unit) COMPREPLY=($(compgen -W "m mm um nm cm angstrom" -- "$cur")); return ;;
        --raw|--rectilinear) COMPREPLY=($(compgen -f -- "$cur")); return ;;
        -o|--output) COMPREPLY=($(compgen -f -- "$cur")); return ;;
        --size|--spacing|--origin|--direction|--components|--primitive|--extra|--text|-j|\
        --threads|--index|--window|--percentile|--component|--scale|--z|--frame|--at|\
        --tolerance|--max) return ;;
    esac
    if [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W "$options --help --quiet -q" -- "$cur"))
        return
    fi
    local IFS=$'\n'
    shopt -s extglob
    COMPREPLY=($(compgen -d -- "$cur") $(compgen -f -X "!*.$files" -- "$cur"))
}
complete -F _odq odq
