/*
 * Checks that the getters return two distinct, valid documents between installation and release,
 * and null before and after.
 */
#include "prog/engine/startup/settings/settingsBlocks.h"

#include <gtest/gtest.h>

#include "prog/engine/ioSys/dataBlock/dataBlock.h"

TEST(SettingsBlocks, GettersAnswerTheDocumentsOnlyWhileInstalled)
{
  EXPECT_EQ(ovs_get_settings(), nullptr);
  EXPECT_EQ(ovs_get_aux_settings(), nullptr);
  init_global_settings_blocks();
  init_global_settings_blocks(); // installing twice is harmless
  ASSERT_NE(ovs_get_settings(), nullptr);
  ASSERT_NE(ovs_get_aux_settings(), nullptr);
  // Guards against both getters being wired to the same document.
  EXPECT_NE(ovs_get_settings(), ovs_get_aux_settings());
  EXPECT_EQ(ovs_get_settings()->paramCount(), 0u);
  EXPECT_TRUE(ovs_get_settings()->isValid());
  release_global_settings_blocks();
  EXPECT_EQ(ovs_get_settings(), nullptr);
  EXPECT_EQ(ovs_get_aux_settings(), nullptr);
}
