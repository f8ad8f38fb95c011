// The program entry: the command-line sign-in flags, or a normal start of the windowed shell.
#include "config/context.hpp"
#include "src/main/dispatch.hpp"
#include "src/main/setup.hpp"
#include "src/main/startup.hpp"
#include "src/signin/flags.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <pthread.h>
#include <string>
#include <vector>

namespace {

constexpr size_t kContextStack = 8 * 1024 * 1024;

struct ContextJob {
  std::optional<talvo::shell::Context> result;
  std::string error;
};

void* context_thread(void* arg) {
  auto* job = static_cast<ContextJob*>(arg);
  try {
    auto ctx = talvo::config::generated_context(talvo::config::embedded_assets());
    if (ctx)
      job->result = std::move(*ctx);
    else
      job->error = ctx.error();
  } catch (const std::exception& e) {
    job->error = e.what();
  }
  return nullptr;
}

// Builds the application context on a thread with an 8 MiB stack; exits on failure.
talvo::shell::Context build_context() {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kContextStack);
  ContextJob job;
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, context_thread, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    std::fprintf(stderr, "unable to create thread with 8MiB stack: %s\n", std::strerror(rc));
    std::exit(101);
  }
  pthread_join(thread, nullptr);
  if (!job.result) {
    std::fprintf(stderr, "the generated application context failed during its creation: %s\n",
                 job.error.c_str());
    std::exit(101);
  }
  return std::move(*job.result);
}

} // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  if (auto code = talvo::signin::run_signin_flags(args)) return *code;

  talvo::set_environment_defaults();
  talvo::SetupState state{talvo::display_name(), talvo::start_address(args)};

  talvo::shell::Builder builder;
  builder.invoke_handler(talvo::invoke_handler);
  builder.setup([state](const talvo::shell::AppHandle& app) { return talvo::setup(app, state); });

  auto context = build_context();
  auto code = builder.run(std::move(context));
  if (!code) {
    std::fprintf(stderr, "error while running talvo desktop shell: %s\n", code.error().c_str());
    return 1;
  }
  // Detached threads (the sign-out watcher, speech and installer reapers) may still run: end
  // the process without tearing down statics under them.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(*code);
}
