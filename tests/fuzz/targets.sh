# The fuzz targets, their seed folders and input caps, shared by run.sh and coverage.sh
# (sourced).
fuzz_targets=(fuzz_decoder fuzz_handler fuzz_differential fuzz_devices fuzz_lzw fuzz_jumps)

# The folder below the seed corpus (made by the fuzz-corpus target) a target starts
# from: GIF streams, the same streams behind device control bytes, or code stream
# descriptions.
fuzz_seeds() {
    case "$1" in
    fuzz_devices) echo devices ;;
    fuzz_lzw) echo lzw ;;
    *) echo gif ;;
    esac
}

# Inputs are capped so that one execution stays short: large inputs only repeat what
# small ones reach, at many times the cost (the differential target decodes four times).
# A code stream description of 128 bytes already expands into three full tables.
fuzz_max_len() {
    case "$1" in
    fuzz_differential) echo 1024 ;;
    fuzz_lzw) echo 128 ;;
    *) echo 2048 ;;
    esac
}
