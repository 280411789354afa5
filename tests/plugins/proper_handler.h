// A handler that keeps the framework's whole contract, and the factory that
// makes one: each fixture library derives from it the handler that breaks
// the one thing it is about.
#pragma once

#include <cerrno>
#include <memory>
#include <new>
#include <string>

#include "agent/instance/instance.h"
#include "agent/instance/instance_handler.h"
#include "json_spirit/json_spirit_value.h"

namespace fixture {

/// A complete proxy record of type `type`.
inline std::shared_ptr<Instance> make_record(const char* name, const char* type)
{
    auto record = std::make_shared<Instance>();
    record->name = name;
    record->type = type;
    record->options["is_proxy"] = json_spirit::Value(true);
    return record;
}

/// Probes one record, `name`, of its type; every state is "enabled"; every
/// logon is accepted.
class Proper_Handler : public Instance_Handler {
public:
    explicit Proper_Handler(const char* type = "fixture", const char* name = "Fixture")
        : Instance_Handler(type), type_(type), name_(name)
    {
    }
    int probe_instances(instances_type& instances) override
    {
        instances[name_] = make_record(name_, type_);
        return 0;
    }
    std::string& get_state(const char* /*name*/, std::string& state) override
    {
        return state = "enabled";
    }
    int logon(const char* /*name*/, const char* /*user*/, const char* /*password*/,
              const json_spirit::Object* /*options*/) override
    {
        return 0;
    }

private:
    const char* type_;
    const char* name_;
};

/// The exterminator of a handler made by make<Handler>.
template <class Handler>
void destroy(void* handler)
{
    delete static_cast<Handler*>(handler);
}

/// A factory as the framework's convention has it: the exterminator first,
/// then a handler, or null with errno ENOMEM.
template <class Handler>
Instance_Handler* make(Instance_Handler_Exterminator* gobbler)
{
    if (gobbler != nullptr) {
        *gobbler = &destroy<Handler>;
    }
    Instance_Handler* handler = new (std::nothrow) Handler();
    if (handler == nullptr) {
        errno = ENOMEM;
    }
    return handler;
}

} // namespace fixture
