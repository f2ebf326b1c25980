// The output of the stream recorder algorithm: the recorders' data combined by the data
// combination mode, the pending outputs and their saves through the exporter, and the frame
// files of a live recording.
#include "recording/StreamRecorderAlgorithm.h"

#include "host/core/DataList.h"
#include "host/core/DateTime.h"
#include "host/core/ImageInfoDataComponent.h"
#include "host/core/Log.h"
#include "host/core/QtHelpers.h"
#include "host/image/SharedImageSet.h"
#include "host/image/TrackedSharedImageSet.h"
#include "host/io/BackgroundExporter.h"
#include "host/tracking/TrackingSequence.h"
#include "recording/ImageStreamRecorder.h"
#include "recording/StreamRecorderAlgorithmDetail.h"

#include <Eigen/Core>

#include <thread>

namespace Quellmar
{
	using StreamRecorderAlgorithmDetail::kStreamRecorderAlgorithmCategory;

	namespace
	{
		// A future that is ready from the start, for records without a running save. The shared
		// state outlives the local promise, so waiting on the result returns at once and `get`
		// throws nothing.
		std::future<void> readyFuture()
		{
			std::promise<void> done;
			done.set_value();
			return done.get_future();
		}
	}

	/// The set a trim command works on, and whether it is still there.
	struct StreamRecorderAlgorithm::TrimTarget
	{
		// Guards `set` and `gone`. The trim on the GUI thread holds it for its whole run, so the
		// deletion handler on another thread waits until the trim is over.
		std::mutex mutex;
		// Not owned: whoever takes the output may delete the set, which the handler made in
		// `watchForTrim` records here.
		SharedImageSet* set = nullptr;
		bool gone = false;
	};

	// ---------------------------------------------------------------- pending outputs

	StreamRecorderAlgorithm::OwningDataListAsync::OwningDataListAsync()
		: completion(readyFuture())
	{
	}

	StreamRecorderAlgorithm::OwningDataListAsync::OwningDataListAsync(OwningDataList list, std::future<void> done)
		: data(std::move(list))
		, completion(std::move(done))
	{
	}

	// The moved-from record is left with an invalid future, so its destructor does not wait. This
	// lets the vector of pending outputs grow while saves are still running.
	StreamRecorderAlgorithm::OwningDataListAsync::OwningDataListAsync(OwningDataListAsync&&) noexcept = default;
	StreamRecorderAlgorithm::OwningDataListAsync& StreamRecorderAlgorithm::OwningDataListAsync::operator=(OwningDataListAsync&& other) noexcept
	{
		// Self-assignment must leave the record alone, as it would otherwise move its own list and
		// future into themselves.
		if (this == &other)
			return *this;
		// The exporter may still be working on the list held so far, so its save has to end before
		// `data` is replaced.
		if (completion.valid())
			completion.wait();
		data = std::move(other.data);
		completion = std::move(other.completion);
		saves = std::move(other.saves);
		return *this;
	}

	// Uses `wait` rather than `get`, so the exception of a failed save cannot leave the
	// destructor. The check skips a future that was moved away or already consumed by `settle`.
	StreamRecorderAlgorithm::OwningDataListAsync::~OwningDataListAsync()
	{
		if (completion.valid())
			completion.wait();
	}

	// ---------------------------------------------------------------- output

	OwningDataList StreamRecorderAlgorithm::outputInternal(std::function<std::unique_ptr<TrackedSharedImageSet>()> factory)
	{
		// Recursive because `extractRecordedData` already holds this mutex when it calls here.
		std::lock_guard<std::recursive_mutex> lock(m_recordersMutex);
		OwningDataList result;
		// Kept as an int: the integer setter casts without a range check, so a value outside the
		// enum can arrive and ends in the last branch.
		const int mode = dataCombinationMode();
		if (mode == Individual)
		{
			for (auto& recorder : m_recorders)
			{
				// Recorders without samples are skipped in this mode only; the combining modes
				// below take the output of every recorder.
				if (recorder->recordedSamples() <= 0)
					continue;
				OwningDataList output = recorder->takeOutput();
				for (auto& item : output.takeAll())
					result.add(std::move(item));
			}
			return result;
		}

		// Everything the recorders hold, split into image sets and tracking sequences (each in
		// list order); anything else is dropped.
		std::vector<std::unique_ptr<Data>> collected;
		for (auto& recorder : m_recorders)
		{
			OwningDataList output = recorder->takeOutput();
			for (auto& item : output.takeAll())
				collected.push_back(std::move(item));
		}
		std::vector<std::unique_ptr<SharedImageSet>> images;
		std::vector<std::unique_ptr<TrackingSequence>> sequences;
		// Releasing an item leaves a null pointer in `collected`. The second pass casts that to
		// null and skips it, so no item is taken twice.
		for (auto& item : collected)
			if (dynamic_cast<SharedImageSet*>(item.get()))
				images.emplace_back(static_cast<SharedImageSet*>(item.release()));
		for (auto& item : collected)
			if (dynamic_cast<TrackingSequence*>(item.get()))
				sequences.emplace_back(static_cast<TrackingSequence*>(item.release()));
		// Items of any other type stay owned by `collected` and are destroyed on return; the rest
		// of the output is still delivered.
		if (images.size() + sequences.size() != collected.size())
			QLM_LOG_ERROR(kStreamRecorderAlgorithmCategory, "Recorders output type is incorrect.");

		// Plain pointers to sets that `result` owns later on, kept so that the image info can be
		// filled in at the end.
		std::vector<TrackedSharedImageSet*> trackedSets;
		// Turns an image set into a tracked one by swapping contents, so `set` is left with what
		// the new object held. The inner `result` is the new set and hides the output list of the
		// same name. A missing factory, or one returning null, falls back to a plain tracked set.
		const auto tracked = [&](std::unique_ptr<SharedImageSet>& set) {
			std::unique_ptr<TrackedSharedImageSet> result = factory ? factory() : nullptr;
			if (!result)
				result = std::make_unique<TrackedSharedImageSet>();
			result->swapWithImageSet(*set);
			result->setUseTimestamps(true);
			trackedSets.push_back(result.get());
			return result;
		};
		// Takes a `unique_ptr` of any data type and empties it, so the caller's pointer is null
		// afterwards.
		const auto add = [&](auto&& data) { result.add(std::unique_ptr<Data>(data.release())); };

		// Without sequences, every mode but Individual ends here, so the branches below can rely
		// on at least one sequence.
		if (mode == AllTrackings || sequences.empty())
		{
			std::vector<std::unique_ptr<TrackedSharedImageSet>> sets;
			for (auto& set : images)
				sets.push_back(tracked(set));
			// Later sets get copies, the first set the sequences themselves.
			for (std::size_t i = 1; i < sets.size(); ++i)
				for (const auto& sequence : sequences)
					sets[i]->addTracking(sequence->clone());
			if (!sets.empty())
				for (auto& sequence : sequences)
					sets[0]->addTracking(std::move(sequence));
			for (auto& set : sets)
			{
				if (set->numTracking() == 0)
				{
					// A set without tracking stays at the origin, frame by frame.
					auto identity = std::make_unique<TrackingSequence>("");
					for (int j = 0; j < set->size(); ++j)
						identity->add(Eigen::Matrix4d::Identity(), set->timestamp(j));
					set->addTracking(std::move(identity));
				}
				add(set);
			}
			// With no image set nothing was moved above, so the sequences are still whole and go
			// out on their own.
			if (sets.empty())
				for (auto& sequence : sequences)
					add(sequence);
		}
		else if (mode == FirstTracking)
		{
			std::vector<std::unique_ptr<TrackedSharedImageSet>> sets;
			for (auto& set : images)
				sets.push_back(tracked(set));
			for (std::size_t i = 1; i < sets.size(); ++i)
				sets[i]->addTracking(sequences[0]->clone());
			if (!sets.empty())
				sets[0]->addTracking(std::move(sequences[0]));
			for (auto& set : sets)
				add(set);
			// If an image set took the first sequence, its entry is null by now and is skipped.
			// Without image sets it is still there and is added like the others.
			for (auto& sequence : sequences)
				if (sequence)
					add(sequence);
		}
		else if (mode == OneOnOne)
		{
			// With three image sets and two sequences n is 2: sets 0 and 1 become tracked sets,
			// and image set 2 is added as it is, without the tracked set's timestamps and image
			// info.
			const std::size_t n = std::min(images.size(), sequences.size());
			for (std::size_t i = 0; i < n; ++i)
			{
				std::unique_ptr<TrackedSharedImageSet> set = tracked(images[i]);
				set->addTracking(std::move(sequences[i]));
				add(set);
			}
			for (std::size_t i = n; i < images.size(); ++i)
				add(images[i]);
			for (std::size_t i = n; i < sequences.size(); ++i)
				add(sequences[i]);
		}
		else
		{
			QLM_LOG_ERROR(kStreamRecorderAlgorithmCategory, "Unknown data combination mode.");
			for (auto& set : images)
				add(set);
			for (auto& sequence : sequences)
				add(sequence);
		}

		// One time point for all sets, so those of one recording carry the same date and time.
		const DateTime::TimePoint now;
		for (TrackedSharedImageSet* set : trackedSets)
		{
			auto& info = set->components().getOrCreate<ImageInfoDataComponent>();
			info.setModality(set->modality());
			info.setDate(now.formatDateDicom());
			info.setTime(now.formatTimeDicom());
			info.setTimezone(now.timezone());
		}
		return result;
	}

	void StreamRecorderAlgorithm::extractRecordedData()
	{
		std::lock_guard<std::recursive_mutex> lock(m_recordersMutex);
		OwningDataList data = outputInternal([] { return std::make_unique<TrackedSharedImageSet>(); });
		// The completion starts out ready; `saveRecordedData` replaces it when it starts a
		// background save for this record.
		m_pendingOutputs.emplace_back(std::move(data), readyFuture());
	}

	bool StreamRecorderAlgorithm::settle(std::future<void>& completion, const std::vector<std::shared_ptr<SaveResult>>& saves)
	{
		if (completion.valid())
		{
			try
			{
				// `get` rethrows the exception of a failed save and leaves the future invalid, so
				// a later destructor has nothing to wait for.
				completion.get();
			}
			catch (const std::exception& e)
			{
				QLM_LOG_ERROR(kStreamRecorderAlgorithmCategory, std::string("Saving data failed: ") + e.what());
			}
		}
		// No saves counts as not saved. One Saved and one Failed also gives false, yet the loop
		// still visits every entry so that none stays Pending.
		bool full = !saves.empty();
		for (const auto& save : saves)
		{
			// A save whose future is ready without having reported success has failed.
			int expected = SaveResult::Pending;
			// Changes the state only if it is still Pending; a Saved or Failed already reported is
			// kept.
			save->state.compare_exchange_strong(expected, SaveResult::Failed);
			full = full && save->state.load() == SaveResult::Saved;
		}
		return full;
	}

	StreamRecorderAlgorithm::OwningDataListAsync StreamRecorderAlgorithm::takeOutputAsync()
	{
		std::lock_guard<std::recursive_mutex> lock(m_recordersMutex);
		OwningDataListAsync result;
		if (m_pendingOutputs.empty())
			return result;
		if (m_pendingOutputs.size() == 1)
		{
			// Keeps the record's own completion, so a single recording needs no extra thread.
			result = std::move(m_pendingOutputs.front());
			m_pendingOutputs.clear();
			return result;
		}
		std::vector<std::future<void>> completions;
		// Outputs are appended at the back, so walking backwards gives newest first: pending A, B,
		// C comes out as C, B, A, while the items within each keep their order.
		for (auto it = m_pendingOutputs.rbegin(); it != m_pendingOutputs.rend(); ++it)
		{
			for (auto& item : it->data.takeAll())
				result.data.add(std::move(item));
			// Moving the future out also keeps the `clear` below from blocking: the destructors
			// would otherwise wait for each save with the recorders mutex held.
			completions.push_back(std::move(it->completion));
			result.saves.insert(result.saves.end(), it->saves.begin(), it->saves.end());
		}
		m_pendingOutputs.clear();
		// One thread of its own waits for all saves, newest first, so the caller needs none.
		std::packaged_task<void()> task([completions = std::move(completions)]() mutable {
			// Only waits and logs here, since no saves are passed. The outcomes are settled by
			// whoever holds the merged `saves`.
			for (auto& completion : completions)
				settle(completion, {});
		});
		result.completion = task.get_future();
		// The task owns its futures and uses nothing of the algorithm, so the detached thread does
		// not depend on this object.
		std::thread(std::move(task)).detach();
		return result;
	}

	OwningDataList StreamRecorderAlgorithm::takeOutput()
	{
		OwningDataListAsync output = takeOutputAsync();
		// The mutex was released when `takeOutputAsync` returned, so recorders and listeners are
		// not held up while this waits for the saves.
		const bool full = settle(output.completion, output.saves);
		m_lastOutputSavedInFull.store(full && !output.data.empty());
		return std::move(output.data);
	}

	// ---------------------------------------------------------------- saving

	void StreamRecorderAlgorithm::saveRecordedData(const OwningDataList& data)
	{
		std::lock_guard<std::recursive_mutex> lock(m_recordersMutex);
		const DataList view = data.dataListView();
		std::string path;
		std::string patient;
		bool async = true;
		{
			std::lock_guard<std::mutex> settings(m_settingsMutex);
			path = m_savePath;
			patient = m_patientName;
			async = m_saveRecordingsAsync;
		}
		// The live set-up of this recording named its files; any other recording gets fresh
		// names, so no earlier recording's file is overwritten.
		const std::vector<std::string> names = !m_fileNames.empty() ? m_fileNames : m_exporter->preparePatientFilenames(path, patient, "", false);
		if (names.empty())
			return;
		for (const std::string& name : names)
			if (name.empty())
				return;

		OwningDataListAsync* owner = nullptr;
		// The record is found by address, so the caller must pass the list inside the pending
		// output itself, not one moved out of it.
		for (auto& output : m_pendingOutputs)
			if (&output.data == &data)
				owner = &output;
		// Passes the outcome to the two virtual save methods, whose parameters have no place for
		// it. They read it back on this thread, through the recursive mutex.
		m_currentSave = std::make_shared<SaveResult>();
		m_currentSave->state.store(SaveResult::Pending);
		if (owner)
			owner->saves.push_back(m_currentSave);
		// The file is written by the exporter alone: nothing opens it before.
		if (async)
		{
			std::future<void> done = saveRecordedDataAsync(view, names);
			if (owner)
				owner->completion = std::move(done);
			else
				settle(done, {m_currentSave});
		}
		else
		{
			saveRecordedDataBlocking(view, names);
		}
		m_currentSave.reset();
	}

	// Only the first name is written; a live recording uses the second one for its frame files.
	// The callback holds its own shares of the outcome and the trim target and does not touch the
	// algorithm.
	std::future<void> StreamRecorderAlgorithm::saveRecordedDataAsync(const DataList& data, const std::vector<std::string>& fileNames)
	{
		if (fileNames.empty() || fileNames.front().empty())
			return readyFuture();
		std::shared_ptr<SaveResult> result;
		{
			std::lock_guard<std::recursive_mutex> lock(m_recordersMutex);
			result = m_currentSave;
		}
		const int kept = saveStreamingFramesKeptInMemory();
		const bool live = liveStreamRecording();
		std::shared_ptr<TrimTarget> target;
		// A negative count switches trimming off, while 0 removes every frame. The set is watched
		// before the save starts, so a deletion during the save is noticed.
		if (kept >= 0 && live)
			target = watchForTrim(data);
		return m_exporter->saveAsync(data, fileNames.front(), [result, target, kept](const DataList&) {
			QLM_LOG_INFO(kStreamRecorderAlgorithmCategory, "Saving data completed.");
			if (result)
				result->state.store(SaveResult::Saved);
			if (!target)
				return;
			// The frames beyond those kept in memory are in the saved file and the frame file;
			// the GUI thread removes them from the set unless the set is gone by then.
			QtHelpers::runOnMainThread([target, kept] {
				std::lock_guard<std::mutex> guard(target->mutex);
				if (target->gone || !target->set)
					return;
				const int frames = target->set->size();
				// Drops frames from the front: with 100 frames and 30 kept, the first 70 go. With
				// 30 or fewer nothing is removed.
				if (kept < frames)
					target->set->remove(0, frames - kept);
			}, QtHelpers::NoWait);
		});
	}

	void StreamRecorderAlgorithm::saveRecordedDataBlocking(const DataList& data, const std::vector<std::string>& fileNames)
	{
		if (fileNames.empty() || fileNames.front().empty())
			return;
		QLM_LOG_INFO(kStreamRecorderAlgorithmCategory, "Saving recordings in blocking fashion.");
		std::shared_ptr<SaveResult> result;
		{
			std::lock_guard<std::recursive_mutex> lock(m_recordersMutex);
			result = m_currentSave;
		}
		std::string error;
		if (!m_exporter->saveBlocking(data, fileNames.front(), &error))
		{
			QLM_LOG_ERROR(kStreamRecorderAlgorithmCategory, "Saving data failed: " + error);
			if (result)
				result->state.store(SaveResult::Failed);
			// Returning before the trim leaves all frames in memory after a failed save.
			return;
		}
		if (result)
			result->state.store(SaveResult::Saved);
		const int kept = saveStreamingFramesKeptInMemory();
		if (kept < 0 || !liveStreamRecording())
			return;
		// Trims at once on the calling thread, with no watching needed: the save is over and the
		// caller still holds the list.
		if (SharedImageSet* set = data.getFirstOf<SharedImageSet>())
		{
			const int frames = set->size();
			if (kept < frames)
				set->remove(0, frames - kept);
		}
	}

	std::shared_ptr<StreamRecorderAlgorithm::TrimTarget> StreamRecorderAlgorithm::watchForTrim(const DataList& data)
	{
		auto target = std::make_shared<TrimTarget>();
		SharedImageSet* set = data.getFirstOf<SharedImageSet>();
		// Null tells the save's callback that there is nothing to trim.
		if (!set)
			return nullptr;
		target->set = set;
		// Made while the set is still a pending output of this algorithm, before anyone else
		// can reach it; the set may be deleted (by its new owner) before the trim runs.
		set->signalDeleted.connect([target](const Data*) {
			std::lock_guard<std::mutex> guard(target->mutex);
			target->gone = true;
			target->set = nullptr;
		});
		return target;
	}

	void StreamRecorderAlgorithm::setUpLiveRecording()
	{
		std::string path;
		std::string patient;
		std::string suffix;
		bool compress = false;
		int kept = -1;
		{
			// The settings are copied so that their mutex is free again before the exporter and
			// the recorders are called.
			std::lock_guard<std::mutex> settings(m_settingsMutex);
			path = m_savePath;
			patient = m_patientName;
			suffix = m_patientNameSuffix;
			compress = m_compress;
			kept = m_framesKeptInMemory;
		}
		std::vector<std::string> names = m_exporter->preparePatientFilenames(path, patient, suffix, true);
		if (names.size() < 2)
		{
			QLM_LOG_ERROR(kStreamRecorderAlgorithmCategory, "Live recording needs two file names; recording without frame files");
			return;
		}
		// `saveRecordedData` uses these names later, so the final save goes to the first name
		// prepared here.
		m_fileNames = names;
		const std::string& second = names[1];
		// Cuts the last four characters, so "rec.abc" gives "rec" and the first image recorder
		// gets "rec-R1". A name of four characters or fewer is used whole.
		const std::string base = second.size() > 4 ? second.substr(0, second.size() - 4) : second;
		int k = 0;
		for (auto& recorder : m_recorders)
		{
			if (auto* image = dynamic_cast<ImageStreamRecorder*>(recorder.get()))
			{
				// Counts image recorders only: image, tracking, image gives R1 and R2 without a
				// gap.
				++k;
				image->setNextAsyncRecordingOptions(base + "-R" + std::to_string(k), compress);
				image->setMaxImagesKeptInMemory(kept);
			}
		}
	}
}
