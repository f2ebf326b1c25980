#pragma once

#include <atomic>
#include <future>

namespace Quellmar
{
	class Stream;
	class StreamGroupBase;

	/// A member of a stream group: knows its group and names the stream it stands for.
	///
	/// The group owns its members; `StreamGroupBase::addSubstream` accepts only a member whose
	/// `parent()` is that very group.
	class SubstreamBase
	{
	public:
		explicit SubstreamBase(StreamGroupBase* parent);
		virtual ~SubstreamBase();

		SubstreamBase(const SubstreamBase&) = delete;
		SubstreamBase& operator=(const SubstreamBase&) = delete;

		/// The stream this member stands for.
		virtual Stream* stream() = 0;

		/// The group this member belongs to (not owned; may be null).
		StreamGroupBase* parent() const { return m_parent; }

	protected:
		/// Waits for a request made on the proxy stream and returns its value; an exception the
		/// future holds is rethrown. Gives up, returning `valueWhenAbandoned`, as soon as
		/// `abandon` is set: a member being destroyed must not wait for a proxy stream whose
		/// worker may be the very thread destroying it.
		static bool waitForProxy(const std::shared_future<bool>& future, const std::atomic<bool>& abandon, bool valueWhenAbandoned);

		/// Brings a member's own stream to `Closed` while the member is destroyed, after it has
		/// stopped following the proxy stream and its hooks have begun to give up. Stable states
		/// are closed with a close request; a transitional state that only the proxy stream had
		/// set (`lastMirroredState`, with no hook of the member running) would never end, and is
		/// ended with a change to `Closed`; an own transition is waited out.
		static void closeDetached(Stream& stream, const std::atomic<int>& lastMirroredState, const std::atomic<int>& runningHooks);

	private:
		StreamGroupBase* const m_parent;
	};
}
