// The program's entry point: start-up and shut-down (src/app/startup.hpp).
#include "app/startup.hpp"
#include "context/app_settings.hpp"
#include "platform/file_version.hpp"

namespace {

namespace context = vantrel_iphone_lib::context;
namespace platform = vantrel_iphone_lib::platform;

// The executable's file version, in the section an update check reads back from a package.
#define VANTREL_FILE_VERSION_SECTION ".vantrel.file_version"
static_assert(platform::kFileVersionSection == VANTREL_FILE_VERSION_SECTION);
[[gnu::used, gnu::section(VANTREL_FILE_VERSION_SECTION)]] const platform::FixedFileVersion kOwnFileVersion =
    platform::make_file_version(static_cast<std::uint16_t>(context::kVersion.major),
                                static_cast<std::uint16_t>(context::kVersion.minor),
                                static_cast<std::uint16_t>(context::kVersion.patch), 0);

}  // namespace

int main(int argc, char** argv) { return vantrel_iphone_lib::app::main_entry(argc, argv); }
