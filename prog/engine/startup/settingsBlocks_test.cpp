/*
 * Checks that these getters return null before installation, while installed and after release,
 * since the document functions behind them return null themselves.
 */
#include "prog/engine/startup/settingsBlocks.h"

#include <gtest/gtest.h>

TEST(SettingsBlocks, GettersAnswerNoDocumentWhileNoneExists)
{
  EXPECT_EQ(ovs_get_settings(), nullptr);
  EXPECT_EQ(ovs_get_aux_settings(), nullptr);
  init_global_settings_blocks();
  init_global_settings_blocks(); // installing twice is harmless
  EXPECT_EQ(ovs_get_settings(), nullptr);
  EXPECT_EQ(ovs_get_aux_settings(), nullptr);
  release_global_settings_blocks();
  EXPECT_EQ(ovs_get_settings(), nullptr);
  EXPECT_EQ(ovs_get_aux_settings(), nullptr);
}
