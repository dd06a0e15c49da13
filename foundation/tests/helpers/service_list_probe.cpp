// Prints "<name>|<version>" for each entry of the watchdog's list, in list order. It carries a
// version record of its own, as the programs that read these versions do.
#include "foundation/common_settings.h"

#include <cstdio>

int main() {
  auto items = quor::CreateCommonSettings(true)->GetServiceItems();
  for (int i = 0; i < items->Count(); ++i) {
    auto item = items->GetItem(i);
    std::printf("%s|%s\n", item->GetServiceName().c_str(), item->GetVersion().c_str());
  }
  return 0;
}
