// The Dart side talks to the native plugin over these channels; the application owns the calls.
const String corvaneMethodChannel = 'skiffline';
const String corvaneStatusChannel = 'skiffline/status';
