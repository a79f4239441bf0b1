#pragma once

// Who makes Nelvaro and where it lives on the web: the update check asks this
// host, the About box links to this site. The support mailbox is on the same
// domain (app/mail_url.h).
inline constexpr const char* makerWebHost = "www.corvane.example";
inline constexpr const char* makerWebSite = "https://www.corvane.example";
inline constexpr const char* makerWebSiteName = "corvane";
inline constexpr const char* makerCompanyLine = "\xc2\xa9 2026 Corvane Audio"; // UTF-8
