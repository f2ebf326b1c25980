#pragma once

#include "host/gui/AlgorithmController.h"

#include <Eigen/Core>

#include <QDialog>

#include <memory>
#include <string>

class QAbstractButton;
class Ui_TrackingStreamProperties;

namespace Quellmar
{
	class InstrumentCalibrationDataComponent;
	class SignalConnection;
	class TrackingStream;
	class TrackingStreamPropertiesAlgorithm;
	class TransformationMatrixWidget;

	/// A tool window in which the user edits, live, three properties of one tracking stream: the
	/// main instrument, the spatial calibration of each instrument and the stream's registration
	/// matrix. Every edit reaches the stream at once. OK keeps the edits; Cancel, Escape and the
	/// close box put back what the stream had when the window opened, and so does Reset, which
	/// keeps the window open.
	///
	/// The window lives on the GUI thread; notifications from other threads reach it through
	/// queued calls. It closes itself and hands its algorithm back to the main window (which
	/// destroys both) on OK or Cancel; without a main window it deletes itself.
	class TrackingStreamProperties
		: public QDialog
		, public AlgorithmController
	{
		Q_OBJECT

	protected:
		explicit TrackingStreamProperties(TrackingStreamPropertiesAlgorithm* algorithm);

	public:
		~TrackingStreamProperties() override;

		/// OK: the edits stay. Takes effect once.
		void accept() override;
		/// Cancel, Escape, the close box: the initial values come back. Takes effect once.
		void reject() override;

		void init() override;
		/// `LocationNone`: the window is a window of its own.
		int preferredLocation() const override;
		std::vector<int> supportedLocations() const override;

		/// The editor of the chosen instrument's calibration.
		virtual TransformationMatrixWidget* createCalibrationMatrixWidget(QWidget* parent);

		/// Reset: the initial values come back, the window stays open.
		void reset();

		/// For tests and the main window: the form, the two matrix editors, the algorithm (null
		/// once the window closed).
		Ui_TrackingStreamProperties* form() const { return m_ui.get(); }
		TransformationMatrixWidget* calibrationWidget() const { return m_calibrationWidget; }
		TransformationMatrixWidget* registrationWidget() const { return m_registrationWidget; }
		TrackingStreamPropertiesAlgorithm* propertiesAlgorithm() const { return m_algorithmProperties; }

	public slots:
		void updateGUI();
		void buttonBoxClicked(QAbstractButton* button);
		void updateCal(const Eigen::Matrix4d& matrix);
		void updateReg(const Eigen::Matrix4d& matrix);

	private:
		TrackingStream* stream() const;
		void resetValues();
		/// Hands the algorithm back to the main window, or deletes the window when there is none.
		void finish();
		/// `updateGUI` now on the GUI thread, queued from any other thread.
		void requestUpdate();
		/// (Re)connects `updateGUI` to the stream's calibration component (a component that takes
		/// another's content drops its connections).
		void connectCalibration();
		void onTransformationChanged(const Data* data);
		void updateDisplay();

		TransformationMatrixWidget* m_calibrationWidget = nullptr;
		TransformationMatrixWidget* m_registrationWidget = nullptr;
		std::unique_ptr<InstrumentCalibrationDataComponent> m_initialCalibration;
		Eigen::Matrix4d m_initialRegistration = Eigen::Matrix4d::Identity();
		std::string m_initialMainInstrument;
		TrackingStreamPropertiesAlgorithm* m_algorithmProperties = nullptr;
		std::unique_ptr<Ui_TrackingStreamProperties> m_ui;
		std::shared_ptr<SignalConnection> m_calibrationConnection;
	};
}
