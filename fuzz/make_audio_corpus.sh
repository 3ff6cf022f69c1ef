#!/bin/sh
# Writes the seed corpus of fuzz_audio: tiny recordings (a third of a second of a tone and
# noise at 8 kHz) in each container and codec the audio library reads, and a few that it must
# refuse. Usage: fuzz/make_audio_corpus.sh (run from anywhere; needs sox and ffmpeg).
set -eu
out="$(dirname "$0")/corpus/fuzz_audio"
mkdir -p "$out"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
sox -R -n -r 8000 -c 2 -b 16 "$tmp/src.wav" synth 0.35 sine 440 synth 0.35 whitenoise mix vol 0.5
enc() { ffmpeg -y -v error -i "$tmp/src.wav" "$@"; }
enc -c:a pcm_s16le "$out/s16.wav"
enc -ac 1 -c:a pcm_u8 "$out/u8_mono.wav"
enc -c:a pcm_f32le "$out/f32.wav"
enc -c:a flac "$out/a.flac"
enc -c:a libvorbis -q:a 0 "$out/a.ogg"
enc -ar 48000 -c:a libopus -b:a 16k "$out/a.opus"
enc -c:a libmp3lame -b:a 32k "$out/a.mp3"
enc -c:a aac -b:a 32k "$out/a.m4a"
enc -c:a pcm_s16be "$out/a.aiff"
enc -c:a libvorbis -q:a 0 "$out/a.mka"
enc -c:a wavpack "$out/a.wv"
printf 'ffconcat version 1.0\nfile a.wav\n' >"$out/concat.txt"
printf '#EXTM3U\n#EXTINF:1,\na.wav\n#EXT-X-ENDLIST\n' >"$out/list.m3u8"
