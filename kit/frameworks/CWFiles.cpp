// CWFiles, shipped as TBFileServices.framework: audio file access
// (kit/file_access) and the file services (kit/file_services). Until that code
// lands the framework loads with nothing in it.
