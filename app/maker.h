#pragma once

// Who makes Nelvaro and where it lives on the web: the update check asks this
// host, the About box links to this site, the support and crash-report mails
// go to this mailbox.
inline constexpr const char* makerWebHost = "www.corvane.com";
inline constexpr const char* makerWebSite = "https://www.corvane.com";
inline constexpr const char* makerWebSiteName = "corvane"; // the About box's link text (60 pixels wide)
inline constexpr const char* makerCompanyLine = "\xc2\xa9 2026 Corvane Audio"; // UTF-8
inline constexpr const char* supportMailbox = "support@corvane.com";
