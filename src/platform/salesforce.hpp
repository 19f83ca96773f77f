// The Salesforce API client, all of it: the session (salesforce_session.hpp), the sign-in by
// SOAP partner login or OAuth 2.0 (salesforce_signin.hpp), the record (salesforce_record.hpp),
// the REST calls (salesforce_rest.hpp), the answer decoders (salesforce_answers.hpp) and the
// comparison of a value with the one the CRM holds (salesforce_stored.hpp).
#pragma once

#include "platform/salesforce_answers.hpp"
#include "platform/salesforce_record.hpp"
#include "platform/salesforce_rest.hpp"
#include "platform/salesforce_session.hpp"
#include "platform/salesforce_signin.hpp"
#include "platform/salesforce_stored.hpp"
