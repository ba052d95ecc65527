// The settings loader of the start-up kit: fills the global settings block from the settings
// file, its platform patch and configuration overrides restricted by the settings' allow list.
#pragma once

#include <functional>

#include "prog/engine/ioSys/dataBlock/dataBlock.h"

// Takes an override text ("path/name:type=value") and answers whether it may be applied.
using OverrideFilter = std::function<bool(const char *)>;

void ovs_load_settings_blk(const DataBlock &cmd_overrides, const char *settings_file_name, const DataBlock &config_overrides,
                           bool allow_force_apply_all_default, bool keep_original_config, bool load_tex_streaming);
void ovs_apply_config_overrides(const DataBlock &overrides, bool allow_force_apply_all_default, bool keep_original_config,
                                bool merge_in_place);
void apply_config_overrides(DataBlock &target, const DataBlock &overrides, bool allow_force_apply_all_default,
                            bool keep_original_config, bool merge_in_place);
// Applies every "config" command-line value holding "=" that the filter allows.
void ovs_apply_config_args(DataBlock &target, const OverrideFilter &filter = nullptr);
// A filter refusing overrides of the names in the map (and of every name added by later calls).
OverrideFilter gen_default_override_filter(const DataBlockNameMap *names);
bool ovs_load_aux_settings_blk(const char *file_name);

void merge_blk_replacing(DataBlock &dest, const DataBlock &src);
void merge_blk_in_place(DataBlock &dest, const DataBlock &src);
// Copies source param i into dest by name: with a set (first of the name) or an add.
void copy_param(DataBlock &dest, const DataBlock &src, uint32_t i, bool add);
// Writes source param i's value into dest param `at` through the typed setters.
void set_param_at(DataBlock &dest, uint32_t at, const DataBlock &src, uint32_t i);

// The patch file name of a settings file on this platform (the word is "macosx" here).
void make_settings_patch_name(char *out, size_t out_size, const char *settings_file_name, const char *platform_word);
