#pragma once
// The account service's client-information string: what a request to a carrier's server says of the
// device, "<model> <system;version;build>" from the device profile ("<unknown>" parts where the profile
// says nothing). Any thread.
#include <string>

std::string PVAccountServiceCopyClientInfo();
