#pragma once

#include <string>
#include <vector>

#include "base/value.h"
#include "workflow/services.h"

// What every process of the service does once at start, and the two loaders that turn platform
// records into the configuration of the running service.
namespace workflow::apps {

// Whether a process started with these arguments serves the system (web, worker, beat, or the
// development server on port 9191), and so loads the platform's settings at start.
bool serves_the_system(const std::vector<std::string>& arguments);

// The start-up hook. Never throws: a failure is logged and the process starts anyway.
void ready(const Services& services, const std::vector<std::string>& arguments);

// Applies the platform's proxy record to the process's proxy table, which the HTTP client reads.
// A null or empty record is fetched from the record API first. Never throws; logs what failed.
void configure_proxy(const Services& services, const base::Value& system_settings = {});

// Copies the recommendation strategy and the workflow log configuration of the platform's
// system-settings record into the shared cache, without expiry. A null or empty record is fetched
// first. Never throws; logs what failed.
void configure_wf_settings(const Services& services, const base::Value& system_settings = {});

}  // namespace workflow::apps
