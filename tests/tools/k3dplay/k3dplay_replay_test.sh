#!/usr/bin/env bash
# Traces taken with K3D_TRACE and what k3dplay makes of them, one case per run:
#   k3dplay_replay_test.sh K3DPLAY EXAMPLES PASSBY WAVSTAT STRESS MODULE MISTAKES STEP CASE
set -uo pipefail
k3dplay=$1 examples=$2 passby=$3 wavstat=$4 stress=$5 module=$6 mistakes=$7 step_app=$8 case=$9
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 1

fail() { echo "FAIL $case: $*" >&2; exit 1; }
run() { "$k3dplay" "$@" >out.txt 2>err.txt; status=$?; }
expect_status() { [ "$status" -eq "$1" ] || fail "exit $status, not $1; stderr: $(cat err.txt)"; }
expect_err() { grep -qF -- "$1" err.txt || fail "stderr lacks '$1': $(cat err.txt)"; }
expect_out() { grep -qF -- "$1" out.txt || fail "stdout lacks '$1': $(cat out.txt)"; }
# Whether a replay's 32-bit float sound holds exactly the floats an application wrote.
same_floats() { cmp -s <(tail -c "$(stat -c %s "$2")" "$1") "$2"; }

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
      # Natively every provider plays on the DirectSound it is given: there is no other here.
      head -1 $provider.jsonl | grep -qF '"renderers":["system","system","system"],' ||
        fail "$provider: the header does not name the renderers: $(head -c 300 $provider.jsonl)"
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
  bad_traces_refused_in_one_line)
    # Each trace is refused by check and by replay with one line naming what is wrong, within a
    # timeout (no hang, no disk filled), and nothing is written: no sound, no report.
    head='{"k3d_trace":2,"pid":7,"ms":0,"providers":["DirectSound3D 7+ Software - Pan and Volume"]}'
    start='{"t":0,"p":0,"e":"K3D_startup","a":[],"r":0,"th":1}
{"t":0,"p":0,"e":"K3D_activate","a":[1],"r":0,"th":1}
{"t":0,"p":0,"e":"K3D_allocate_3D_sample_handle","a":[],"r":"0x1000","th":1}
{"pcm":1,"length":4,"fnv1a":"4d22107f9dcb30cc","base64":"AAABAA=="}'
    data() { # LENGTH [PCM]: a set-data at line 6 and a start
      local pcm=${2:+\"pcm\":$2,}
      echo "{\"t\":0,\"p\":0,\"e\":\"K3D_set_3D_sample_data\",\"a\":[\"0x1000\",{\"format\":1,\"data\":\"0x2000\",$pcm\"length\":$1,\"rate\":22050,\"bits\":16,\"channels\":1}],\"r\":1,\"th\":1}"
      echo '{"t":5,"p":0,"e":"K3D_start_3D_sample","a":["0x1000"],"r":null,"th":1}'
    }
    at() { echo "{\"t\":$1,\"p\":0,\"e\":\"K3D_3D_sample_status\",\"a\":[\"0x1000\"],\"r\":1,\"th\":${2:-1}}"; }
    refused() { # NAME EXPECTED: the calls after the start in the file body
      { echo "$head"; echo "$start"; cat body; } >"$1.jsonl"
      for command in check replay; do
        if [ $command = check ]; then args=(); else args=(-o out.wav); fi
        timeout 60 "$k3dplay" $command "$1.jsonl" "${args[@]}" >out.txt 2>err.txt
        status=$?
        [ "$status" -eq 1 ] || fail "$1: $command exit $status, not 1: $(cat err.txt)"
        [ "$(wc -l <err.txt)" -eq 1 ] || fail "$1: $command said more than one line: $(cat err.txt)"
        expect_err "$2"
        [ ! -s out.txt ] || fail "$1: $command wrote a report: $(cat out.txt)"
        [ ! -e out.wav ] || fail "$1: replay wrote a sound"
        if ls | grep -q '^out\.wav.'; then fail "$1: replay left a temporary file: $(ls)"; fi
      done
    }
    data 8 1 >body
    refused longer_than_its_pcm \
      'longer_than_its_pcm.jsonl: line 6: K3D_set_3D_sample_data: a descriptor of 8 bytes whose pcm 1 holds 4'
    data 100000000 >body
    refused stand_in_beyond_64_mb \
      'line 6: K3D_set_3D_sample_data: a descriptor of 100000000 bytes whose data the trace did not store, more than the 64 MB'
    data 4294967295 >body
    refused stand_in_of_4_gb \
      'line 6: K3D_set_3D_sample_data: a descriptor of 4294967295 bytes whose data'
    { data 4 1; at 4294967295; } >body
    refused time_that_fills_the_disk \
      'line 8: a gap of 4294967.290 s after line 7, longer than the 3600.000 s a replay renders'
    { data 4 1; at 1800000; at 3600006; } >body
    refused longer_than_a_render \
      'line 9: a call 3600.006 s after the first (line 2), later than the 3600.000 s'
    { data 4 1; at 3000; at 1000 2; at 3000; } >body
    refused back_further_than_threads_explain \
      'line 9: time 1000 ms goes back 2.000 s from line 8'"'"'s'
    { data 4 1; at 3000; at 1999; } >body
    refused back_on_one_thread \
      'line 9: time 1999 ms goes back 1.001 s from line 8'"'"'s'
    { data 4 1; echo '{"pcm":2,"length":2,"fnv1a":"08328807b4eb6fed","base64":"AAA="}'
      echo '{"changed":"0x1000","t":10,"p":0,"th":1,"pcm":2,"was":1}'; } >body
    refused changed_to_another_length \
      'line 9: changed content of sample 0x1000: pcm 2 holds 2 bytes, its data 4'
    # Less than a second back is lines reaching the file in the order their calls returned.
    { echo "$head"; echo "$start"; data 4 1; at 300; at 200 2; at 250; } >back.jsonl
    run check back.jsonl
    expect_status 0
    run replay back.jsonl -o back.wav
    expect_status 0
    ;;
  inputs_told_apart_in_one_line)
    # What is not a trace is said in one line by both commands; a byte-order mark, a FIFO (read
    # once) and names holding terminal escapes are taken as they come.
    traced_render
    one_line() { # EXPECTED COMMAND FILE...
      local expected=$1
      shift
      timeout 60 "$k3dplay" "$@" >out.txt 2>err.txt
      status=$?
      [ "$status" -eq 1 ] || fail "$*: exit $status, not 1: $(cat err.txt)"
      [ "$(wc -l <err.txt)" -eq 1 ] || fail "$*: more than one line: $(cat err.txt)"
      expect_err "$expected"
    }
    : >empty.jsonl
    printf '\000\001\002\003 not text' >junk.jsonl
    gzip -c t.jsonl >t.jsonl.gz
    mkdir folder
    for command in check replay; do
      if [ $command = check ]; then args=(); else args=(-o out.wav); fi
      one_line 'empty.jsonl: an empty file, neither a scene nor a k3d trace' $command empty.jsonl "${args[@]}"
      one_line 'junk.jsonl: binary data, neither a scene (JSON) nor a k3d trace' $command junk.jsonl "${args[@]}"
      one_line 't.jsonl.gz: a gzip file: unpack it first (gunzip)' $command t.jsonl.gz "${args[@]}"
      [ ! -e out.wav ] || fail "$command wrote a sound for what is not a trace"
    done
    # Bytes no text holds after a trace's first lines are damage at their line, not binary data.
    { head -3 t.jsonl; printf '\001\002\n'; } >junk-after.jsonl
    one_line 'junk-after.jsonl: line 4: not a JSON object (cut short?); the trace ends there' \
      check junk-after.jsonl
    one_line 'folder is a folder, not a k3d trace' replay folder -o out.wav
    one_line 'folder is a folder, neither a scene nor a k3d trace' check folder
    { printf '\357\273\277'; cat t.jsonl; } >bom.jsonl
    run check bom.jsonl
    expect_status 0
    expect_out 'bom.jsonl: k3d trace version 2'
    run replay bom.jsonl -o bom.wav
    expect_status 0
    cmp -s bom.wav orig.wav || fail "the trace with a byte-order mark replays to another sound"
    mkfifo fifo
    cat t.jsonl >fifo &
    run check fifo
    wait
    expect_status 0
    expect_out 'fifo: k3d trace version 2'
    cat t.jsonl >fifo &
    run replay fifo -o fifo.wav
    wait
    expect_status 0
    cmp -s fifo.wav orig.wav || fail "the trace through a FIFO replays to another sound"
    # ESC and BEL in a provider's name and in an entry's: escaped wherever they are said.
    sed '1s/"providers":\["[^"]*"/"providers":["Pan\\u001b]0;pwned\\u0007"/' t.jsonl >evil.jsonl
    n=$(grep -n '"e":"K3D_set_3D_position"' evil.jsonl | head -1 | cut -d: -f1)
    sed -i "${n}s/\"e\":\"[A-Za-z0-9_]*\"/\"e\":\"K3D_\\\\u001b[2J\"/" evil.jsonl
    run check evil.jsonl
    expect_status 1
    expect_out 'Pan\x1B]0;pwned\x07: '
    expect_err "line $n: an unknown entry \"K3D_\\x1B[2J\""
    run replay evil.jsonl -o evil.wav
    expect_status 1
    expect_err 'no provider "Pan\x1B]0;pwned\x07"'
    expect_err "line $n: an unknown entry \"K3D_\\x1B[2J\""
    if grep -q $'[\033\007]' out.txt err.txt; then fail "a terminal escape got through: $(cat -v err.txt out.txt)"; fi
    ;;
  mistakes_counted_as_the_log_and_replayed_as_heard)
    # Every mistake once, and a buffer overwritten after set-data: check has a row for each of
    # the log's warn lines, in its words, and the replay plays what the application heard.
    K3D_LOG=warn K3D_LOGFILE=$PWD/log.txt K3D_TRACE=$PWD/m.jsonl "$mistakes" "$module" heard.f32 ||
      fail "the application failed"
    run check m.jsonl
    expect_status 0
    warned=$(grep -c ' warn ' log.txt)
    [ "$warned" -ge 8 ] || fail "the log warned $warned times: $(cat log.txt)"
    expect_out "the log would warn about $warned calls:"
    sed 's/^k3d th [0-9]* *[0-9]* ms warn  [^:]*: //' log.txt | while read -r line; do
      grep -qF -- "$line" out.txt || { echo "check lacks: $line"; exit 1; }
    done || fail "check's rows differ from the log: $(cat out.txt)"
    grep -q 'changed since set-data' out.txt || fail "no row for the overwritten buffer"
    run replay m.jsonl -o m.wav --bits 32f
    expect_status 0
    expect_out 'replaying in 10 ms blocks (the trace'"'"'s step)'
    same_floats m.wav heard.f32 || fail "the replay is not what the application heard"
    ;;
  step_recorded_not_guessed)
    # An application that renders in 10 ms steps but calls only on 50 ms boundaries: its call
    # times suggest 50 ms, the trace records 10, and the replay without --block is what it
    # heard. The recorded step is the one the replay says it took.
    K3D_TRACE=$PWD/s.jsonl "$step_app" "$module" heard.f32 || fail "the application failed"
    run replay s.jsonl -o s.wav --bits 32f
    expect_status 0
    expect_out "replaying in 10 ms blocks (the trace's step), at 48000 Hz (the trace's output)"
    same_floats s.wav heard.f32 || fail "the replay is not what the application heard"
    run replay s.jsonl -o b.wav --bits 32f --block 50
    expect_out 'replaying in 50 ms blocks (--block)'
    ! same_floats b.wav heard.f32 || fail "50 ms blocks replay the same: the case shows nothing"
    ;;
  short_lines_expand_to_their_calls)
    # A short line is its site's call with what it changes: its time or the call line's before
    # (not a record's), its arguments after the first or the site's last, its result or the
    # last; a full line with a site's number defines it anew.
    cat >c.jsonl <<'T'
{"k3d_trace":2,"pid":7,"ms":0,"providers":["DirectSound3D 7+ Software - Pan and Volume"],"compact":true}
{"t":0,"p":0,"e":"K3D_activate","a":[1],"r":0,"th":1}
{"t":0,"p":0,"e":"K3D_allocate_3D_sample_handle","a":[],"r":"0x1000","th":1}
{"t":10,"p":0,"e":"K3D_set_3D_position","a":["0x1000",1,2,3],"r":null,"th":1,"c":3}
{"c":3,"t":20,"a":[1,"nan",3]}
{"step":5,"t":30}
{"c":3}
{"t":40,"p":0,"e":"K3D_set_3D_sample_playback_rate","a":["0x1000",22050],"r":null,"th":1,"c":3}
{"c":3,"t":50,"a":[99]}
{"c":3,"t":60}
{"c":4}
T
    run check c.jsonl
    expect_status 1
    expect_out 'line 5, 0.020 s: K3D_set_3D_position: position (1, nan, 3) has a NaN'
    expect_out 'line 7, 0.020 s: K3D_set_3D_position: position (1, nan, 3) has a NaN'
    expect_out 'line 9, 0.050 s: K3D_set_3D_sample_playback_rate: rate 99 Hz is outside'
    expect_out 'line 10, 0.060 s: K3D_set_3D_sample_playback_rate: rate 99 Hz is outside'
    expect_out 'K3D_set_3D_position                3'
    expect_out 'K3D_set_3D_sample_playback_rate    3'
    expect_err 'c.jsonl: line 11: a call of site 4, not defined before; the trace ends there'
    ;;
  *) fail "no such case" ;;
esac
