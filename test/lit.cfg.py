# Command-line tests of zoa-cli. Each folder holds the tests of one subcommand; inputs are described
# in the test files themselves and built by the test tools in the build's bin directory.
import os
import lit.formats

config.name = "zoa-cli"
config.test_format = lit.formats.ShTest(execute_external=False)
config.suffixes = [".test"]
config.excludes = ["Inputs", "data", "tools"]
config.test_source_root = os.path.dirname(__file__)

site = lit_config.params.get("site_config")
if site:
    lit_config.load_config(config, site)

# Each suite (the folder that ctest hands to lit, named by the "suite" parameter) runs in an exec
# root of its own. lit keeps its timing file there, and suites that ctest -j runs at once must not
# write one file: their lines interleave, and lit then fails on the file in every later run.
config.test_exec_root = os.path.join(config.zoa_bin_dir, "..", "lit-out", lit_config.params.get("suite", ""))

path = [config.zoa_bin_dir, os.path.dirname(config.filecheck), os.path.dirname(config.capnp),
        os.path.join(config.zoa_source_dir, "scripts"),
        os.path.join(config.zoa_source_dir, "test", "tools"), config.environment.get("PATH", os.environ["PATH"])]
config.environment["PATH"] = os.pathsep.join(path)
# Log lines are checked without colour unless a test asks for it; tests set their own filter.
config.environment["NO_COLOR"] = "1"
for var in ["ZOA_LOG", "ZOA_LOG_FORMAT", "LINDEL_SDK_ENABLED"]:
    config.environment.pop(var, None)
for var in ["ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "HOME", "TMPDIR"]:
    if var in os.environ:
        config.environment[var] = os.environ[var]

config.substitutions.append(("%zoa-cli", os.path.join(config.zoa_bin_dir, "zoa-cli")))
config.substitutions.append(("%src", config.zoa_source_dir))
config.substitutions.append(("%data", os.path.join(config.zoa_source_dir, "test", "data")))
