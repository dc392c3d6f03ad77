#pragma once
// The self-check of the diagnostics around an H3 render: the memory cap's cache rule (and, with
// VELMORA_MLX_CACHE_GB set, the limits it really sets), the resident-fallback storage policy and
// its exact arithmetic, the attention-trace collector, the forward-repeat configuration and
// evaluation, and one contained run of the int8 sparse attention whose fingerprint it prints.
// Reads no files; prints four or five lines and throws SmokeError at the first check that fails.
namespace velmora::H3DiagnosticsCheck {

void run();

}  // namespace velmora::H3DiagnosticsCheck
