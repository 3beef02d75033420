// The commands that report on the server, its clients and channels: WHOIS, LIST, INFO, MOTD,
// NAMES and TOPIC (query and change).
#pragma once

#include <string_view>

namespace mossgate {

void HandleWhois(int slot, std::string_view params);
void HandleList(int slot, std::string_view params);
void HandleInfo(int slot, std::string_view params);
void HandleMotd(int slot, std::string_view params);
void HandleNames(int slot, std::string_view params);
void HandleTopic(int slot, std::string_view params);

}  // namespace mossgate
