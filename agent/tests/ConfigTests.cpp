/*
 * Checks how the settings are read from environment variables: defaults, trimming, and the message
 * for each malformed value. Every test builds an Env, which sets the variables, calls
 * Config::from_env while it is alive, and lets its destructor clear them again. The environment
 * belongs to the whole process, so two Env objects must not overlap.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include "config.hpp"
#include "error.hpp"

using agent::config::Config;

namespace {

// A variable used in a test has to be listed here, or its value would leak into the tests that
// follow.
const char* kVars[] = {"TREVIK_MODELS_DIR", "START_COMFYUI", "TREVIK_GLOBAL", "TREVIK_AGENT_BACKEND",
                       "TREVIK_PARENT_PID", "TREVIK_MACHINE_KEY", "TREVIK_CONVEX_URL", "COMFYUI_URL",
                       "TREVIK_CLAIM_SOCKET", "TREVIK_CLAIM_TOKEN", "VELMORA_SERVER_TOKEN"};

// Clears the list, sets the two required variables, then applies the caller's pairs. That order
// lets a pair override a required value, or remove it with nullptr. The destructor unsets the
// variables and doesn't restore what they held before.
struct Env {
  explicit Env(std::initializer_list<std::pair<const char*, const char*>> vars) {
    for (auto* v : kVars) unsetenv(v);
    setenv("TREVIK_MACHINE_KEY", "mk", 1);
    setenv("TREVIK_CONVEX_URL", "https://x.example", 1);
    for (auto [k, v] : vars) {
      if (v) setenv(k, v, 1);
      else unsetenv(k);
    }
  }
  ~Env() {
    for (auto* v : kVars) unsetenv(v);
  }
};

// Returns the exception text, or an empty string if the settings were accepted, so a malformed
// value that slips through fails the comparison with its expected message.
std::string failure(std::initializer_list<std::pair<const char*, const char*>> vars) {
  Env env(vars);
  try {
    Config::from_env();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

}  // namespace

TEST(Config, DefaultsWhenOnlyTheRequiredVariablesAreSet) {
  Env env({});
  auto c = Config::from_env();
  EXPECT_EQ(c.models_dir, "/opt/trevik/models");
  EXPECT_FALSE(c.mounted);
  EXPECT_TRUE(c.start_backend);
  EXPECT_FALSE(c.global);
  EXPECT_EQ(c.backend, agent::config::Backend::ComfyUI);
  EXPECT_EQ(c.comfyui_url, "http://127.0.0.1:8188");
  EXPECT_EQ(c.claim_resource, "spark");
  EXPECT_EQ(c.claim_name, "trevik-agent");
  EXPECT_FALSE(c.claim_socket);
}

TEST(Config, ValuesAreTrimmedAndBlankCountsAsUnset) {
  {
    // Booleans ignore case, so "YES" is true, but backend names don't: "Velmora" is refused
    // further down. A leading plus is accepted in a process id.
    Env env({{"START_COMFYUI", "  YES "}, {"TREVIK_AGENT_BACKEND", " velmora "}, {"TREVIK_PARENT_PID", "+42"}});
    auto c = Config::from_env();
    EXPECT_TRUE(c.start_backend);
    EXPECT_EQ(c.backend, agent::config::Backend::Velmora);
    EXPECT_EQ(c.parent_pid, 42);
  }
  {
    Env env({{"START_COMFYUI", "   "}, {"TREVIK_MODELS_DIR", " \t "}});
    auto c = Config::from_env();
    EXPECT_TRUE(c.start_backend);
    EXPECT_EQ(c.models_dir, "/opt/trevik/models");
    // mounted tells whether a models folder was given. A blank value counts as not given, so it
    // stays false along with the default path.
    EXPECT_FALSE(c.mounted);
  }
  {
    Env env({{"TREVIK_MODELS_DIR", " /data/models "}});
    auto c = Config::from_env();
    EXPECT_EQ(c.models_dir, "/data/models");
    EXPECT_TRUE(c.mounted);
  }
}

TEST(Config, RefusesMalformedValuesWithTheFirstProblemInReadingOrder) {
  struct Case {
    std::initializer_list<std::pair<const char*, const char*>> vars;
    std::string message;
  };
  // A process id must be a positive whole number; 99999999999 is refused because it doesn't fit in
  // 32 bits. The last case has two faults and expects the one in START_COMFYUI, so moving the
  // check for the machine key ahead of it would change the message.
  const Case cases[] = {
      {{{"START_COMFYUI", "y"}}, "START_COMFYUI must be true or false, got \"y\""},
      {{{"TREVIK_GLOBAL", "maybe"}}, "TREVIK_GLOBAL must be true or false, got \"maybe\""},
      {{{"TREVIK_AGENT_BACKEND", "Velmora"}}, "TREVIK_AGENT_BACKEND must be comfyui or velmora, got \"Velmora\""},
      {{{"TREVIK_PARENT_PID", "0"}}, "TREVIK_PARENT_PID must be a process id, got \"0\""},
      {{{"TREVIK_PARENT_PID", "-5"}}, "TREVIK_PARENT_PID must be a process id, got \"-5\""},
      {{{"TREVIK_PARENT_PID", "+"}}, "TREVIK_PARENT_PID must be a process id, got \"+\""},
      {{{"TREVIK_PARENT_PID", "12a"}}, "TREVIK_PARENT_PID must be a process id, got \"12a\""},
      {{{"TREVIK_PARENT_PID", "99999999999"}}, "TREVIK_PARENT_PID must be a process id, got \"99999999999\""},
      {{{"TREVIK_MACHINE_KEY", nullptr}}, "TREVIK_MACHINE_KEY is not set"},
      {{{"TREVIK_CONVEX_URL", " "}}, "TREVIK_CONVEX_URL is not set"},
      {{{"TREVIK_MACHINE_KEY", nullptr}, {"START_COMFYUI", "sometimes"}},
       "START_COMFYUI must be true or false, got \"sometimes\""},
  };
  for (auto& c : cases) EXPECT_EQ(failure(c.vars), c.message);
}
