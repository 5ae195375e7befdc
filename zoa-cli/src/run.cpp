#include "run.h"

#include <cerrno>
#include <csignal>
#include <optional>
#include <cstdio>
#include <new>

#include "command_line.h"
#include "zoa/cli/handlers.h"
#include "zoa/support/log.h"

namespace zoa::cli {
namespace {

constexpr std::string_view kTarget = "zoa_stack";

Result<> dispatch(Command command) {
  return std::visit(
      [](auto&& c) -> Result<> {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, KernelCompile>) return run_kernel_compile(std::move(c));
        else if constexpr (std::is_same_v<T, ObjectInspect>) return run_object_inspect(std::move(c));
        else if constexpr (std::is_same_v<T, ObjectLink>) return run_object_link(std::move(c));
        else if constexpr (std::is_same_v<T, ExchangePlan>) return run_exchange_plan(std::move(c));
        else if constexpr (std::is_same_v<T, EncoderPlan>) return run_encoder_plan(std::move(c));
        else if constexpr (std::is_same_v<T, EncoderReference>) return run_encoder_reference(std::move(c));
        else if constexpr (std::is_same_v<T, PackageInspect>) return run_package_inspect(std::move(c));
        else if constexpr (std::is_same_v<T, PackageImportZoaimg>) return run_package_import_zoaimg(std::move(c));
        else if constexpr (std::is_same_v<T, PackageRuntimeFixture>) return run_package_runtime_fixture(std::move(c));
        else if constexpr (std::is_same_v<T, PackageExchangeFixture>) return run_package_exchange_fixture(std::move(c));
        else if constexpr (std::is_same_v<T, DeviceProbe>) return run_device_probe(std::move(c));
        else if constexpr (std::is_same_v<T, Load>) return run_load(std::move(c));
        else return run_host_run(std::move(c));
      },
      std::move(command));
}

void write_stderr(std::string_view text) {
  std::fflush(stdout);
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

// Report lines and log lines share standard output; a failure to write it (a full disk, a closed
// pipe) must not end as a success.
std::optional<SystemError> stdout_failure() {
  errno = 0;
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) return SystemError{errno ? errno : EIO};
  return std::nullopt;
}

}  // namespace

Result<> run_command(Command command) {
  std::string name(command_name(command));
  log::Span span(kTarget, log::Level::Info, "command", {log::text("command", name)});
  log::info(kTarget, "starting command");
  auto result = dispatch(std::move(command));
  if (result) log::info(kTarget, "command completed");
  return result;
}

int run_program(const std::vector<std::string>& args) {
  // A closed pipe on standard output must show as a write error, not kill the process.
  std::signal(SIGPIPE, SIG_IGN);
  int status = 0;
  try {
    log::install(log::config_from_environment());
    auto parsed = parse_arguments(args);
    if (auto* exit = std::get_if<ParseExit>(&parsed)) {
      std::fwrite(exit->out.data(), 1, exit->out.size(), stdout);
      write_stderr(exit->err);
      if (stdout_failure() && exit->status == 0) return 1;
      return exit->status;
    }
    auto result = run_command(std::move(std::get<Arguments>(parsed).command));
    if (!result) {
      write_stderr(result.error().report());
      status = 1;
    }
  } catch (const std::bad_alloc&) {
    write_stderr("Error: out of memory\n");
    return 1;
  } catch (const std::exception& e) {
    write_stderr(Error(e.what()).report());
    return 1;
  }
  if (auto failure = stdout_failure()) {
    if (status == 0) {
      write_stderr(Error(failure->text()).context("cannot write standard output").report());
    }
    return 1;
  }
  return status;
}

}  // namespace zoa::cli
