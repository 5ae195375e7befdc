// One handler per subcommand. Each reads its inputs, calls into the components, writes its outputs
// and prints its report on standard output.
#pragma once

#include "zoa/cli/command.h"
#include "zoa/cli/error.h"

namespace zoa::cli {

Result<> run_kernel_compile(KernelCompile command);          // handlers/kernel_object.cpp
Result<> run_object_inspect(ObjectInspect command);          // handlers/kernel_object.cpp
Result<> run_object_link(ObjectLink command);                // handlers/kernel_object.cpp
Result<> run_exchange_plan(ExchangePlan command);            // handlers/exchange_plan.cpp
Result<> run_encoder_plan(EncoderPlan command);              // handlers/encoder.cpp
Result<> run_encoder_reference(EncoderReference command);    // handlers/encoder.cpp
Result<> run_package_inspect(PackageInspect command);        // handlers/package.cpp
Result<> run_package_import_zoaimg(PackageImportZoaimg command);  // handlers/package.cpp
Result<> run_package_runtime_fixture(PackageRuntimeFixture command);    // handlers/fixtures.cpp
Result<> run_package_exchange_fixture(PackageExchangeFixture command);  // handlers/fixtures.cpp
Result<> run_device_probe(DeviceProbe command);              // handlers/device.cpp
Result<> run_load(Load command);                             // handlers/device.cpp
Result<> run_host_run(HostRun command);                      // handlers/device.cpp

}  // namespace zoa::cli
