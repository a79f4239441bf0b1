#pragma once

// The application's name and its one version text, used wherever the version
// appears: the About box, the crash report, the support and crash mails and the
// update check's comparison.
inline constexpr const char* applicationName = "Nelvaro";
inline constexpr const char* applicationVersion = "1.1.0";
