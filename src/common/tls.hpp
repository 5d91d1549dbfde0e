#pragma once

namespace veldra {

// Makes every TLS connection the process opens verify servers against the operating system's
// trust store. Never fails: where the switch is not possible the default store stays in force.
void use_system_trust_store() noexcept;

// Whether the switch above is in force; the HTTP layer asks for the native store when it is.
bool system_trust_store_enabled() noexcept;

}  // namespace veldra
