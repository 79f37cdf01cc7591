// The library through the eyes of a C program (c_client.c, compiled as strict C11 against
// the public header and linked with the shared library).
#include <gtest/gtest.h>

#include "c_client.h"
#include "test_support.h"

// The check is mostly the link itself: the client takes the address of every exported name.
TEST(CInterface, EveryExportedNameLinksFromC)
{
    EXPECT_GT(c_client_interface_size(), 0u);
    EXPECT_EQ(c_client_null_addresses(), 0u);
}

TEST(CInterface, RegionAndContainersWorkFromC)
{
    EXPECT_EQ(c_client_region(), 0);
    EXPECT_EQ(c_client_containers(), 0);
}

TEST(CInterface, DumpRoundTripFromC)
{
    zt::TempDir dir;
    EXPECT_EQ(c_client_dump_round_trip(dir.path().c_str()), 0);
}
