#!/usr/bin/env bash
# k3dplay's command line as a user meets it, one case per run:
#   k3dplay_cli_test.sh K3DPLAY SCENE CASE
# Each case works in a fresh folder and exits non-zero with what went wrong.
set -uo pipefail
k3dplay=$1 scene=$2 case=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 1
cp "$scene" scene.json

fail() { echo "FAIL $case: $*" >&2; exit 1; }
# Runs k3dplay, keeping its status, standard output and standard error apart.
run() { "$k3dplay" "$@" >out.txt 2>err.txt; status=$?; }
expect_status() { [ "$status" -eq "$1" ] || fail "exit $status, not $1; stderr: $(cat err.txt)"; }
expect_err() { grep -qF -- "$1" err.txt || fail "stderr lacks '$1': $(cat err.txt)"; }
expect_out() { grep -qF -- "$1" out.txt || fail "stdout lacks '$1': $(cat out.txt)"; }
only_file() {
  local left
  left=$(ls -A | grep -vxE 'scene.json|out.txt|err.txt|'"$1")
  [ -z "$left" ] || fail "left behind: $left"
}

case "$case" in
  help_points_to_the_scene_format)
    run --help
    expect_status 0
    expect_out 'are in docs/scene-format.md.'
    # The page it names is in the source tree (the scene is examples/short.json).
    [ -f "$(dirname "$scene")/../docs/scene-format.md" ] || fail "docs/scene-format.md is not in the tree"
    expect_out 'k3dplay check SCENE'
    ;;
  check_says_what_a_render_would_do)
    run check scene.json -o out.flac --bits 24
    expect_status 0
    expect_out 'scene.json: 1.000 s, stereo at 48000 Hz, DirectSound3D 7+ Software - Pan and Volume (holds 64 sources sounding at once)'
    expect_out 'sources[0] "blip": tone, 0.400 s at 22050 Hz 16-bit (18 kB), plays once; holds a sample 0.100 to'
    expect_out 'would write out.flac (FLAC 24-bit)'
    only_file ''
    ;;
  check_fails_as_render_would)
    run check scene.json -o scene.json
    expect_status 1
    expect_err 'k3dplay: -o: cannot write scene.json: it is the scene file'
    ;;
  check_counts_sources_sounding_at_once)
    # Forty overlapping sources: more than an HRTF provider holds, not more than pan's.
    sources=
    for i in $(seq 0 39); do
      sources+="${sources:+,}{\"tone\": {\"freq\": $((300 + i)), \"duration\": 2}, \"start\": 0.0$((i % 10))}"
    done
    echo "{\"duration\": 3, \"sources\": [$sources]}" >many.json
    run check many.json --provider light
    expect_status 1
    expect_out 'at most 40 sounding at once'
    expect_err 'many.json: about 40 sources sound at once, and the provider holds 32: the render would fail'
    run check many.json --provider pan
    expect_status 0
    ;;
  scene_from_standard_input)
    "$k3dplay" render - -o out.wav <scene.json >out.txt 2>err.txt
    status=$?
    expect_status 0
    expect_out 'wrote out.wav'
    echo '{"duration": 1, "speakers": 5}' | "$k3dplay" render - -o x.wav >out.txt 2>err.txt
    status=$?
    expect_status 1
    expect_err 'k3dplay: <stdin>: speakers: expected a string, got a number (5)'
    ;;
  sound_to_standard_output)
    # The sound is the only thing on standard output; the lines go to standard error.
    "$k3dplay" render scene.json -o - --speakers 5.1 2>err.txt | cat >piped.wav
    grep -qF 'end of sample: sources[0] "blip" at 0.500 s' err.txt || fail "no end line on stderr"
    [ "$(head -c 4 piped.wav)" = RIFF ] || fail "standard output is not a WAV"
    # 44 + 24 bytes of WAVE_FORMAT_EXTENSIBLE header and one second of 6 x 16-bit at 48 kHz.
    [ "$(stat -c %s piped.wav)" -eq $((68 + 48000 * 12)) ] || fail "size $(stat -c %s piped.wav)"
    ;;
  every_format_to_standard_output_passes_its_decoder)
    # Each checked by its own tools; those written back at the end must equal the file render.
    for tool in flac ogginfo opusinfo sox; do
      command -v "$tool" >/dev/null || { echo "skip: no $tool (scripts/deps test)"; exit 77; }
    done
    for type in wav flac ogg opus aiff caf w64; do
      "$k3dplay" render scene.json -o - --type "$type" --speakers 5.1 2>err.txt | cat >"piped.$type"
      [ -s "piped.$type" ] || fail "$type: nothing on standard output: $(cat err.txt)"
      case "$type" in
        flac) flac -t -s piped.flac 2>check.txt || fail "flac -t: $(cat check.txt)" ;;
        ogg) ogginfo piped.ogg >check.txt 2>&1 && ! grep -qE 'WARNING|ERROR' check.txt ||
               fail "ogginfo: $(cat check.txt)" ;;
        opus) opusinfo piped.opus >check.txt 2>&1 && ! grep -qE 'WARNING|ERROR' check.txt ||
                fail "opusinfo: $(cat check.txt)" ;;
        *) sox -V1 "piped.$type" -n stat 2>check.txt || fail "sox $type: $(cat check.txt)"
           grep -q 'Length (seconds): *1.000000' check.txt || fail "sox $type: $(cat check.txt)" ;;
      esac
      case "$type" in flac|aiff|caf|w64)
        run render scene.json -o "file.$type" --speakers 5.1
        cmp -s "piped.$type" "file.$type" || fail "$type: the piped stream differs from the file"
      esac
    done
    ;;
  check_and_render_tell_a_cut_file_alike)
    for tool in flac oggenc; do
      command -v "$tool" >/dev/null || { echo "skip: no $tool (scripts/deps test)"; exit 77; }
    done
    sox -R -n -r 48000 -c 2 -b 16 src.wav synth 2 sine 200-3000 pinknoise vol 0.4
    flac -s -o whole.flac src.wav
    oggenc -Q -o whole.ogg src.wav
    for f in whole.flac whole.ogg; do
      head -c $(( $(stat -c %s "$f") * 6 / 10 )) "$f" >"cut.${f#whole.}"
      echo "{\"duration\": 1, \"sources\": [{\"file\": \"cut.${f#whole.}\"}]}" >cut.json
      run check cut.json
      expect_status 0
      grep 'warning' err.txt >check-warning.txt
      [ "$(wc -l <check-warning.txt)" -eq 1 ] || fail "check: $(cat err.txt)"
      grep -qF "cut.json: sources[0].file: cut.${f#whole.}: cut short: " check-warning.txt ||
        fail "check: $(cat err.txt)"
      run render cut.json -o out.wav
      expect_status 0
      [ "$(cat err.txt)" = "$(cat check-warning.txt)" ] || fail "render: $(cat err.txt)"
    done
    ;;
  a_file_that_is_no_sound_gets_one_line)
    # Noise as raw bytes (sox -R: the same every run), bare and after an MPEG frame sync.
    for kind in white pink brown; do
      sox -R -n -t raw -r 8000 -b 16 -c 1 "$kind.wav" synth 1 "${kind}noise"
      printf '\377\373' | cat - "$kind.wav" >"$kind-mpeg.wav"
    done
    for f in white.wav pink.wav brown.wav white-mpeg.wav pink-mpeg.wav brown-mpeg.wav; do
      echo "{\"duration\": 1, \"sources\": [{\"file\": \"$f\"}]}" >bad.json
      for cmd in check render; do
        if [ $cmd = render ]; then run render bad.json -o out.wav; else run check bad.json; fi
        expect_status 1
        [ "$(cat err.txt)" = "k3dplay: bad.json: sources[0].file: cannot read $f: not a sound file k3dplay can read (format not recognised)" ] ||
          fail "$cmd $f: $(cat err.txt)"
      done
    done
    ;;
  output_refused_before_the_render)
    mkdir folder
    run render scene.json -o folder
    expect_status 1
    expect_err 'k3dplay: -o: cannot write folder: it is a folder'
    [ -s out.txt ] && fail "rendered before refusing: $(cat out.txt)"
    run render scene.json -o out.wav --plot scene.json
    expect_status 1
    expect_err 'k3dplay: --plot: cannot write scene.json: it is the scene file'
    only_file 'folder'
    ;;
  a_failed_picture_keeps_the_old_sound)
    echo old >out.wav
    run render scene.json -o out.wav --plot /dev/full
    expect_status 1
    expect_err 'cannot write /dev/full: No space left on device'
    [ "$(cat out.wav)" = old ] || fail "the sound landed without its picture"
    only_file 'out.wav'
    ;;
  interrupted_render_leaves_no_temporary_file)
    for sig in INT TERM; do
      echo '{"duration": 3600, "sources": [{"noise": {"duration": 1}, "loop": {"count": 0}}]}' >long.json
      "$k3dplay" render long.json -o long.wav >/dev/null 2>&1 &
      pid=$!
      for _ in $(seq 50); do ls -A | grep -q '^\.long\.wav\.' && break; sleep 0.1; done
      ls -A | grep -q '^\.long\.wav\.' || fail "no temporary file to begin with"
      kill -"$sig" "$pid"
      wait "$pid"
      status=$?
      [ "$status" -gt 128 ] || fail "SIG$sig: exit $status"
      rm -f long.json
      only_file ''
    done
    ;;
  play_without_a_device_says_so_once)
    ALSOFT_DRIVERS=alsa run play scene.json
    if [ "$status" -eq 0 ]; then echo "skip: this machine has a sound device"; exit 77; fi
    expect_status 3
    grep -qE 'ALSA lib|AL lib|\(EE\)' err.txt && fail "library noise: $(cat err.txt)"
    [ "$(grep -c 'k3dplay: no audio output' err.txt)" -eq 1 ] || fail "$(cat err.txt)"
    ;;
  play_on_a_device_that_is_not_there)
    ALSOFT_DRIVERS=null run play scene.json --device 'No Such Device'
    expect_status 3
    expect_err 'cannot open the output device "No Such Device"'
    ;;
  page_holds_its_sound_or_names_the_file_beside)
    # -o WAV: the page gets Opus of its own, inside it; nothing else is left.
    run render scene.json -o out.wav --html page.html
    expect_status 0
    expect_out 'wrote out.wav'
    expect_out 'and page.html'
    grep -qF "default-src 'none'" page.html || fail "no Content-Security-Policy"
    grep -qF 'data-mime="audio/ogg; codecs=opus"' page.html || fail "the held sound is not Opus"
    grep -qE '<(link|iframe|img)|src="https?:' page.html && fail "the page loads something from outside"
    only_file 'out.wav|page.html'
    # -o FLAC: the page plays that file, named relative to the page; no second sound.
    mkdir pages
    run render scene.json -o out.flac --html pages/beside.html --html-audio beside
    expect_status 0
    grep -qF 'src="../out.flac"' pages/beside.html || fail "the page does not name ../out.flac"
    grep -qF "media-src 'self' file:" pages/beside.html || fail "the page may not load its sound"
    [ "$(ls pages)" = beside.html ] || fail "beside the page: $(ls pages)"
    # -o WAV and beside: an Opus file next to the page, said in the line.
    run render scene.json -o out.wav --html "my page.html" --html-audio beside
    expect_status 0
    expect_out 'and my page.html with my page.opus beside it'
    grep -qF 'src="my%20page.opus"' "my page.html" || fail "the address is not encoded"
    [ "$(head -c 4 "my page.opus")" = OggS ] || fail "my page.opus is not Ogg"
    # A rate Opus does not code at gets FLAC.
    run render scene.json -o out.wav --rate 44100 --html flac.html --html-audio beside
    expect_status 0
    [ "$(head -c 4 flac.flac)" = fLaC ] || fail "flac.flac is not FLAC"
    ;;
  page_refused_before_the_render)
    run render scene.json -o out.wav --html out.wav
    expect_status 1
    expect_err 'k3dplay: --html: cannot write out.wav: it is the -o file'
    run render scene.json -o out.wav --html-audio beside
    expect_status 1
    expect_err 'k3dplay: --html-audio: there is no --html'
    run render scene.json -o out.wav --html /dev/null --html-audio beside
    expect_status 1
    expect_err 'the page /dev/null is not a file, so nothing can be beside it'
    run render scene.json -o out.wav --html page.html --html-audio inside
    [ "$status" -ne 0 ] || fail "--html-audio inside was taken"
    expect_err 'inside not in {embed,beside}'
    run check scene.json -o out.wav --html page.html --html-audio beside
    expect_status 0
    expect_out 'would write out.wav (WAV 16-bit) and page.html and page.opus'
    only_file ''
    ;;
  a_command_line_refused_exits_1_in_one_line)
    # Whatever the parser refuses is a bad option like any other: status 1, one line on stderr
    # and nothing on stdout. Each row: the arguments | the line.
    while IFS='|' read -r line message; do
      read -ra args <<<"$line"
      run "${args[@]}"
      [ "$status" -eq 1 ] || fail "'$line': exit $status, not 1; stderr: $(cat err.txt)"
      [ "$(cat err.txt)" = "k3dplay: $message" ] || fail "'$line': stderr is: $(cat err.txt)"
      [ -s out.txt ] && fail "'$line': stdout: $(cat out.txt)"
    done <<'ROWS'
|A subcommand is required
render|SCENE is required
render scene.json|--output is required
render scene.json -o out.wav --html page.html --html-audio inside|--html-audio: inside not in {embed,beside}
render scene.json -o out.wav --no-such-option|The following argument was not expected: --no-such-option
render scene.json -o out.wav --rate fast|Could not convert: --rate = fast
render scene.json -o out.wav --rate -1|Could not convert: --rate = -1
check scene.json --plot|--plot: 1 required TEXT missing
devices extra|The following argument was not expected: extra
rendr scene.json -o out.wav|unknown command "rendr" (known: render, check, play, replay, devices, hrtf, providers)
--module x.k3d plya scene.json|unknown command "plya" (known: render, check, play, replay, devices, hrtf, providers)
ROWS
    # What the arguments hold is shown, not obeyed by the terminal.
    run render scene.json -o out.wav --rate $'1\e[2J'
    expect_status 1
    [ "$(cat err.txt)" = 'k3dplay: Could not convert: --rate = 1\x1B[2J' ] || fail "$(cat -v err.txt)"
    # Help and the version are not failures.
    for line in --help --version 'render --help' 'check --help'; do
      read -ra args <<<"$line"
      run "${args[@]}"
      [ "$status" -eq 0 ] && [ -s out.txt ] && [ ! -s err.txt ] || fail "'$line': exit $status"
    done
    only_file ''
    ;;
  started_through_path_finds_its_hrtf_sets)
    # As after an installation: started by its name alone, found through PATH.
    dir=$(cd "$(dirname "$k3dplay")" && pwd)
    for provider in light full; do
      PATH="$dir:$PATH" k3dplay render scene.json -o $provider.wav --provider $provider \
        >out.txt 2>err.txt
      status=$?
      expect_status 0
      [ -s $provider.wav ] || fail "$provider: nothing written"
    done
    only_file 'light.wav|full.wav'
    ;;
  *) fail "no such case" ;;
esac
echo "ok $case"
