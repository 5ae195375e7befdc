#include "run.h"

#include <cerrno>
#include <csignal>
#include <optional>
#include <cstdio>
#include <functional>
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

// Standard output carries report and log lines; flushing it before anything goes to standard error
// keeps the two in the order they were written. A failure to write it (a full disk, a closed pipe)
// is remembered so that the run cannot end as a success.
std::optional<SystemError> flush_stdout() {
  errno = 0;
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    // A write that failed earlier leaves only the error flag, not its errno.
    return SystemError{errno ? errno : EIO};
  }
  return std::nullopt;
}

void write_stderr(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

std::string stdout_report(const SystemError& failure) {
  return Error(failure.text()).context("cannot write standard output").report();
}

int run_guarded(const std::vector<std::string>& args) {
  log::install(log::config_from_environment());
  auto parsed = parse_arguments(args);
  if (auto* exit = std::get_if<ParseExit>(&parsed)) {
    std::fwrite(exit->out.data(), 1, exit->out.size(), stdout);
    auto failure = flush_stdout();
    write_stderr(exit->err);
    if (failure && exit->status == 0) {
      write_stderr(stdout_report(*failure));
      return 1;
    }
    return exit->status;
  }
  auto result = run_command(std::move(std::get<Arguments>(parsed).command));
  auto failure = flush_stdout();
  if (!result) {
    write_stderr(result.error().report());
    return 1;
  }
  if (failure) {
    write_stderr(stdout_report(*failure));
    return 1;
  }
  return 0;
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

int exit_status_of(const std::function<int()>& body) {
  // An exception is no way to report a failure in this program; one that gets here anyway (an
  // allocation failure, a library's own exception) still ends as an error report and status 1.
  try {
    return body();
  } catch (const std::bad_alloc&) {
    std::fflush(stdout);
    write_stderr("Error: out of memory\n");
  } catch (const std::exception& e) {
    std::fflush(stdout);
    write_stderr(Error(e.what()).report());
  } catch (...) {
    std::fflush(stdout);
    write_stderr("Error: unexpected internal failure\n");
  }
  return 1;
}

int run_program(const std::vector<std::string>& args) {
  // A closed pipe on standard output must show as a write error, not kill the process. So must a
  // file-size limit: the write then fails with EFBIG, and the output writer removes its temporary
  // file and leaves the existing output as it was. (The kit's programs get default actions back.)
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGXFSZ, SIG_IGN);
  return exit_status_of([&] { return run_guarded(args); });
}

}  // namespace zoa::cli
