#!/usr/bin/env bash
# Loopback throughput of velmora-server with wrk, no worker running: GET /api/status and
# GET /history at 100 connections, then POST /prompt of a small graph on a paused queue, then
# GET /api/status again while 256 MiB uploads follow one another, with their upload rate.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
server="${VELMORA_BUILD_DIR:-$root/build}/velmora-server"
seconds="${BENCH_SECONDS:-10}"
port="${BENCH_PORT:-18288}"
data="$(mktemp -d)"
uploader=""
trap 'kill $uploader "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; rm -rf "$data"' EXIT
mkdir -p "$data/models/music3"
for file in $(grep -o '"[^"]*\.safetensors"\|"[^"]*\.json"' "$root/server/Sources/ServerCore/Music3Plan.cpp" | tr -d '"'); do
  mkdir -p "$(dirname "$data/models/$file")" && : > "$data/models/$file"
done
"$server" --port "$port" --data "$data" --models "$data/models" --latents "$data/latents" 2> "$data/server.log" &
pid=$!
for _ in $(seq 100); do curl -sf "http://127.0.0.1:$port/prompt" > /dev/null && break; sleep 0.05; done
curl -sf -X POST "http://127.0.0.1:$port/api/queue/pause" > /dev/null
cat > "$data/prompt.lua" <<'LUA'
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
wrk.body = '{"prompt": {"1": {"class_type": "MiniMaxMusic3", "inputs": {"caption": "jazz", "lyrics": "la la", "duration": 120, "steps": 50, "cfg": 3.5, "top_k": 200, "seed": 42}}, "3": {"class_type": "SaveAudio", "inputs": {"audio": ["1", 0]}}}}'
LUA
echo "== GET /api/status"; wrk -t4 -c100 -d"${seconds}s" --latency "http://127.0.0.1:$port/api/status"
echo "== GET /history"; wrk -t4 -c100 -d"${seconds}s" --latency "http://127.0.0.1:$port/history"
echo "== POST /prompt (paused queue)"; wrk -t2 -c10 -d2s --latency -s "$data/prompt.lua" "http://127.0.0.1:$port/prompt"

upload="$data/upload.png"
printf '\x89PNG\r\n\x1a\n' > "$upload"
truncate -s 256M "$upload"
( while :; do
    curl -s -H 'Expect:' -o /dev/null -w '%{speed_upload} %{time_total}\n' --data-binary @"$upload" \
      "http://127.0.0.1:$port/api/files?name=big.png" >> "$data/uploads.txt" || true
    rm -rf "$data/input/uploads"
  done ) &
uploader=$!
sleep 1
echo "== GET /api/status (256 MiB uploads in flight)"; wrk -t4 -c100 -d"${seconds}s" --latency "http://127.0.0.1:$port/api/status"
kill "$uploader" 2>/dev/null || true; wait "$uploader" 2>/dev/null || true; uploader=""
echo "== 256 MiB uploads: MB/s and seconds each (curl's send rate, until the answer)"
awk '{ printf "%.0f MB/s  %.3f s\n", $1 / 1e6, $2 }' "$data/uploads.txt"
