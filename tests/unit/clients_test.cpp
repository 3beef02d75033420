// ClientPrefix and the nick lookups over the client table.
#include "state/clients.h"

#include <gtest/gtest.h>

#include "state/state.h"

namespace mossgate {
namespace {

// Fills two slots after a reset and checks the prefix text and the nick lookups, which ignore
// letter case and give 0 for no match.
TEST(ClientsTest, ClientPrefixAndLookups) {
  ResetState();
  state.client_info[4] = {"ann", "bob", "10.1.2.3", "", ""};
  state.client_info[7] = {"Bob", "", "", "", ""};
  EXPECT_EQ(ClientPrefix(4), "ann!bob@10.1.2.3");
  EXPECT_EQ(ClientPrefix(5), "!@");
  EXPECT_EQ(FindClientByNick("ANN"), 4);
  EXPECT_EQ(FindClientByNick("bob"), 7);
  EXPECT_EQ(FindClientByNick(""), 0) << "free slots hold an empty nick and must never match";
  // "an" only begins "ann": the whole nick must match.
  EXPECT_EQ(FindClientByNick("an"), 0);
  EXPECT_TRUE(NickInUse("Ann"));
  EXPECT_FALSE(NickInUse("carol"));
}

}  // namespace
}  // namespace mossgate
