#!/usr/bin/env bash
# Traces taken with K3D_TRACE and what k3dplay makes of them, one case per run:
#   k3dplay_replay_test.sh K3DPLAY EXAMPLES PASSBY WAVSTAT STRESS CASE
set -uo pipefail
k3dplay=$1 examples=$2 passby=$3 wavstat=$4 stress=$5 case=$6
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 1

fail() { echo "FAIL $case: $*" >&2; exit 1; }
run() { "$k3dplay" "$@" >out.txt 2>err.txt; status=$?; }
expect_status() { [ "$status" -eq "$1" ] || fail "exit $status, not $1; stderr: $(cat err.txt)"; }
expect_err() { grep -qF -- "$1" err.txt || fail "stderr lacks '$1': $(cat err.txt)"; }
expect_out() { grep -qF -- "$1" out.txt || fail "stdout lacks '$1': $(cat out.txt)"; }

# A trace of a render of the short example: the lines the damage cases start from.
traced_render() {
  K3D_TRACE=$PWD/t.jsonl "$k3dplay" render "$examples/short.json" -o orig.wav >/dev/null ||
    fail "traced render failed"
}

case "$case" in
  replay_is_the_render_byte_for_byte)
    for provider in pan light full; do
      K3D_TRACE=$PWD/$provider.jsonl "$k3dplay" render "$examples/demo.json" --provider $provider \
        -o $provider.wav >/dev/null || fail "render $provider"
      run replay $provider.jsonl -o $provider-replay.wav --plot $provider.png
      expect_status 0
      cmp -s $provider.wav $provider-replay.wav || fail "$provider: the replay differs from the render"
      [ -s $provider.png ] || fail "$provider: no picture"
    done
    expect_out 'end of sample: sample 0x'
    expect_out 'Full HRTF'
    ;;
  replay_writes_what_render_writes)
    # The same outputs as render: a page with the picture, dithered 16-bit sound, and the same
    # refusals before anything is replayed.
    traced_render
    run replay t.jsonl -o d.wav --dither --plot d.png --html d.html
    expect_status 0
    expect_out 'wrote d.wav'
    expect_out 'and d.png and d.html'
    [ -s d.png ] && grep -q '<audio' d.html || fail "no picture or page"
    run replay t.jsonl -o same.wav --html same.wav
    expect_status 1
    [ -e same.wav ] && fail "a refused replay wrote same.wav"
    run replay t.jsonl -o x.wav --html-audio beside
    expect_status 1
    expect_err '--html-audio: there is no --html'
    ;;
  variables_change_no_render)
    "$k3dplay" render "$examples/demo.json" --provider light -o plain.wav >/dev/null || fail "render"
    K3D_LOG=trace K3D_LOGFILE=$PWD/log.txt K3D_TRACE=$PWD/t.jsonl \
      "$k3dplay" render "$examples/demo.json" --provider light -o watched.wav >/dev/null ||
      fail "watched render"
    cmp -s plain.wav watched.wav || fail "logging and tracing changed the render"
    grep -q 'trace .*K3D_set_3D_position: ("0x' log.txt || fail "no trace-level call line: $(head -3 log.txt)"
    ;;
  replay_of_an_application)
    # passby renders and moves its clock in 10 ms steps of its own.
    K3D_TRACE=$PWD/p.jsonl "$passby" >heard.txt || fail "passby failed"
    run replay p.jsonl -o p.wav
    expect_status 0
    expect_out 'end of sample: sample 0x'
    expect_out ' at 1.000 s'
    # The sides passby heard, half by half (it says each by 3.7 dB or more).
    grep -q 'first half: left' heard.txt && grep -q 'second half: right' heard.txt ||
      fail "passby heard: $(cat heard.txt)"
    "$wavstat" p.wav --expect LR --min-diff 3 >stat.txt ||
      fail "the replay is not heard as passby heard it: $(cat stat.txt)"
    ;;
  damaged_trace_replays_to_the_damage)
    traced_render
    lines=$(wc -l <t.jsonl)
    # A crash in the middle of writing a line.
    head -n $((lines - 3)) t.jsonl >cut.jsonl
    sed -n "$((lines - 2))p" t.jsonl | head -c 20 >>cut.jsonl
    run replay cut.jsonl -o cut.wav
    expect_status 0
    expect_err "cut.jsonl: line $((lines - 2)): not a JSON object (cut short?); replaying the"
    [ -s cut.wav ] || fail "nothing written"
    # A line that names no entry of the module.
    n=$(grep -n '"e":"K3D_set_3D_position"' t.jsonl | head -1 | cut -d: -f1)
    sed "${n}s/\"e\":\"[A-Za-z0-9_]*\"/\"e\":\"K3D_nothing\"/" t.jsonl >bad.jsonl
    run replay bad.jsonl -o bad.wav
    expect_err "bad.jsonl: line $n: an unknown entry \"K3D_nothing\""
    run check bad.jsonl
    expect_status 1
    expect_err "line $n: an unknown entry \"K3D_nothing\"; the trace ends there"
    ;;
  foreign_trace_refused)
    traced_render
    sed '1s/"k3d_trace":[0-9]*/"k3d_trace":3/' t.jsonl >v3.jsonl
    run replay v3.jsonl -o v3.wav
    expect_status 1
    expect_err 'v3.jsonl: line 1: a trace of version 3; this k3dplay reads versions 1 and 2'
    [ ! -e v3.wav ] || fail "a sound was written for a refused trace"
    echo '{"duration": 1}' >scene.json
    run replay scene.json -o s.wav
    expect_status 1
    expect_err 'scene.json: line 1: not a k3d trace'
    ;;
  check_summarises_and_warns)
    cat >w.jsonl <<'T'
{"k3d_trace":1,"pid":7,"ms":100,"providers":["DirectSound3D 7+ Software - Pan and Volume"]}
{"t":100,"p":0,"e":"K3D_startup","a":[],"r":0}
{"t":100,"p":0,"e":"K3D_activate","a":[1],"r":0}
{"t":100,"p":0,"e":"K3D_allocate_3D_sample_handle","a":[],"r":"0x1000"}
{"pcm":1,"length":4,"fnv1a":"4d22107f9dcb30cc","base64":"AAABAA=="}
{"t":100,"p":0,"e":"K3D_set_3D_sample_data","a":["0x1000",{"format":1,"data":"0x2000","pcm":1,"length":4,"rate":22050,"bits":16,"channels":1}],"r":1}
{"t":150,"p":0,"e":"K3D_set_3D_sample_playback_rate","a":["0x1000",99],"r":null}
{"t":200,"p":0,"e":"K3D_start_3D_sample","a":["0x1234"],"r":null}
{"t":1100,"p":0,"e":"K3D_activate","a":[0],"r":0}
T
    run check w.jsonl
    expect_status 0
    expect_out 'w.jsonl: k3d trace version 1, process 7, 7 calls over 1.000 s, 1 PCM buffers'
    expect_out 'Pan and Volume: 7 calls'
    expect_out 'samples: 1 distinct handles'
    expect_out 'K3D_activate                       2'
    expect_out 'the log would warn about 2 calls:'
    expect_out 'line 7, 0.050 s: K3D_set_3D_sample_playback_rate: rate 99 Hz is outside'
    expect_out 'line 8, 0.100 s: K3D_start_3D_sample: handle 0x1234 is not a sample of this module: the call is ignored'
    # The same trace replays: handles are the replay's own; the PCM checksum is checked.
    run replay w.jsonl -o w.wav
    expect_status 0
    expect_out 'wrote w.wav (1.00 s, stereo, 48000 Hz, 7 calls replayed'
    sed 's/4d22107f9dcb30cc/ebdd6a5b55b8ab0b/' w.jsonl >sum.jsonl
    run check sum.jsonl
    expect_err 'line 5: pcm data whose checksum does not match'
    ;;
  two_processes_two_files)
    K3D_TRACE=$PWD/t-%p.jsonl K3D_LOG=info K3D_LOGFILE=$PWD/log-%p.txt \
      "$k3dplay" render "$examples/short.json" -o a.wav >/dev/null &
    K3D_TRACE=$PWD/t-%p.jsonl K3D_LOG=info K3D_LOGFILE=$PWD/log-%p.txt \
      "$k3dplay" render "$examples/short.json" -o b.wav >/dev/null &
    wait
    [ "$(ls t-*.jsonl | wc -l)" -eq 2 ] || fail "traces: $(ls)"
    [ "$(ls log-*.txt | wc -l)" -eq 2 ] || fail "logs: $(ls)"
    for t in t-*.jsonl; do
      pid=${t#t-}; pid=${pid%.jsonl}
      head -1 "$t" | grep -q "\"pid\":$pid," || fail "$t names another process: $(head -c 80 "$t")"
      grep -q 'info  DirectSound3D 7+ Software - Pan and Volume: K3D_activate: ' "log-$pid.txt" ||
        fail "log-$pid.txt has no banner: $(cat "log-$pid.txt")"
    done
    ;;
  stress_trace_replays)
    # Four application threads and the timer thread call at once; every line stays whole.
    K3D_TRACE=$PWD/s.jsonl "$stress" 1 >stress.txt 2>&1 || fail "stress: $(cat stress.txt)"
    run check s.jsonl
    expect_status 0
    run replay s.jsonl -o s.wav
    expect_status 0
    expect_out 'calls replayed'
    if grep -q 'line [0-9]*:' err.txt; then fail "damage: $(cat err.txt)"; fi
    ;;
  *) fail "no such case" ;;
esac
