#pragma once

#include "host/gui/AlgorithmController.h"

#include <QStringList>
#include <QWidget>

#include <memory>
#include <string>
#include <vector>

class Ui_IgtlCreateDeviceController;

namespace Quellmar
{
	class Data;
	class SignalConnection;
	class StreamForwarder;

	/// Each string read as UTF-8, in order.
	QStringList std2Qt(const std::vector<std::string>& strings);
}

namespace Quellmar::IGTL
{
	class CreateDeviceAlgorithm;

	/// The panel of the algorithm that creates one OpenIGTLink device on a connection: the user picks
	/// a device type, a message type and a device name (typed or one seen on the link) and presses
	/// "Compute". The new device goes to the data model; an out-stream made for an input stream also
	/// gets a running stream forwarder that the main window owns. An input data device that waits for
	/// its first message hides the panel until the algorithm reports the data (`updateData`).
	/// Afterwards the panel asks the main window to close the algorithm and itself (queued).
	///
	/// GUI thread only; the algorithm's data-arrived signal only queues `updateData`, and its slot is
	/// disconnected (waiting for a running one) when the panel is destroyed.
	class CreateDeviceController
		: public QWidget
		, public AlgorithmController
	{
		Q_OBJECT

	protected:
		explicit CreateDeviceController(CreateDeviceAlgorithm* algorithm);

	public:
		~CreateDeviceController() override;

		void init() override;

		/// A forwarder from `input` to `output` made by the first algorithm factory that makes one,
		/// already computed (attached); owned by the caller. Null when neither is a fitting stream.
		static StreamForwarder* getStreamForwarder(Data* input, Data* output);

		Ui_IgtlCreateDeviceController& form() const { return *m_form; }
		CreateDeviceAlgorithm* createDeviceAlgorithm() const { return m_createAlgorithm; }

	public slots:
		/// The waiting data device received its data: logs "data received even from slot", then
		/// hands it to the data model.
		void updateData();

	protected:
		void initGui();
		void reloadAvailableTypes() const;
		void reloadAvailableDeviceNames() const;
		/// Writes the three choices into the algorithm's parameters and computes it.
		void executeAlgorithm() const;
		/// Hands the algorithm's output to the data model (see the class description).
		void addDataToDataModel();
		void onCompute();

	private:
		std::unique_ptr<Ui_IgtlCreateDeviceController> m_form;
		CreateDeviceAlgorithm* m_createAlgorithm = nullptr;
		/// `outputReady` is connected (once, by the first `init`).
		bool m_listening = false;
	};
}
