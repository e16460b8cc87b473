#pragma once
// The icons built into the program (PNG files of config/icons, embedded when
// the program is built): the three tray images and the window icon.

#include <cstdint>
#include <span>

namespace kestro_vadu::app {

// 512 x 512 RGBA: the application's icon.
std::span<const std::uint8_t> tray_icon_normal_png();
// The same with a red disc (#FF3B30) in its bottom-right corner.
std::span<const std::uint8_t> tray_icon_error_png();
// The same with an orange disc (#FF9500) there.
std::span<const std::uint8_t> tray_icon_offline_png();
// 32 x 32 RGBA window icon.
std::span<const std::uint8_t> window_icon_png();

}  // namespace kestro_vadu::app
