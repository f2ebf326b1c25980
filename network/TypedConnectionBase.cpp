/*
 * Compiles the connection base once per message type; the header's extern declarations rely on it.
 */
#include "network/TypedConnectionBase.h"

namespace Quellmar::Network
{
	template class TypedConnectionBase<std::string>;
	template class TypedConnectionBase<ByteBuffer>;
}
