// The "system" library (environment variables, shell commands, removing and renaming
// files) and the "datetime" library (processor time, calendar time and its broken-down
// form). svmstd_register_system and svmstd_register_datetime (svmStd.h) bind them.
#pragma once
