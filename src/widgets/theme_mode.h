#pragma once

// Which theme the application shows: always light, always dark, or the desktop's preference.
enum class ThemeMode { light, dark, system };
