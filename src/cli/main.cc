#include "cli/dispatch.h"
#include "platform/posix_platform_services.h"

int main(int argc, char** argv) {
  bramble::Arguments arguments(argv, argv + argc);
  bramble::PosixPlatformServices platform;
  bramble::runBrambleCLI(arguments, platform);
}
