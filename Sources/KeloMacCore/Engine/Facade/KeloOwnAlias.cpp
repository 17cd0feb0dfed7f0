/*
 * Lets the application test a management password with the alias mutation's own rule.
 */
#include "KeloMacCore/Engine/Facade/KeloOwnAlias.hpp"

#include "KeloMacCore/Devices/GatewayAliasMutation.hpp"

namespace velmora::KeloAliasPassword {

bool valid(std::string_view password) { return GatewayAliasMutationRules::validPassword(password); }

}  // namespace velmora::KeloAliasPassword
