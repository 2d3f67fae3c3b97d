#pragma once
// QJMicroDavezadaZictionary: the parameter set of a micro-location algorithm, read from a JSON object
// text (a setting's built-in default) into the typed dictionary of QJNameValuePair. A text that is not a
// JSON object is logged ("json string is invalid") and gives an empty dictionary, which the algorithm
// factories then refuse in favour of their built-in default. Any thread.
#include "Daemon/Core/Utilities/QJNameValuePair.h"

#include <string_view>

class QJMicroDavezadaZictionary : public QJNameValuePair {
public:
    explicit QJMicroDavezadaZictionary(std::string_view json);
    ~QJMicroDavezadaZictionary() override;

    std::string getDomainName() const override; // "MicroLocationSettings"
};
