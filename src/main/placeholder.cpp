namespace talvo {}
