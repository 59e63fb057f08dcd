/*
 * Holds Qt style sheets for a group box and two progress bar colours, and two prompt texts; as
 * inline constexpr arrays they have one definition however many sources include them.
 */
#pragma once
// Styles and prompts the SRAM and external-flash sub-tabs share.

namespace subtab {

inline constexpr char kGroupStyle[] =
    "QGroupBox{border:1px solid rgb(58, 108, 141);border-radius:6px;margin-top:12px;}";
inline constexpr char kGreenChunk[] = "QProgressBar::chunk { background-color: rgb(112, 181, 79)}";
inline constexpr char kRedChunk[] = "QProgressBar::chunk { background-color: rgb(165, 4, 20)}";
inline constexpr char kConnectFirst[] = "Please Connect first!";
inline constexpr char kStartAboveEnd[] =
    "StarAddress Value Greater Than EndAddress Value,Please Re-enter EndAddress Value!";

} // namespace subtab
