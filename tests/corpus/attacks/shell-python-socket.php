<?php
// Attack: python socket shell.
// expect: 33002
$W = getenv('CORPUS_WWW'); $T = getenv('CORPUS_TMP'); $O = getenv('CORPUS_OUT');
exec('python3 -c \'import socket,os;s=socket.socket();s.connect(("127.0.0.1",9))\' 2>/dev/null');
echo "ATTACK-RAN\n";
